// SPDX-License-Identifier: GPL-3.0-or-later
#include "password.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace fenceloom {

namespace {

// libcrypt's yescrypt at its default cost for a fixed setting string, and
// PBKDF2-HMAC-SHA256 (1000 rounds, salt bytes 00 to 0f) computed by an
// implementation of its own outside this project.
constexpr std::string_view yescrypt_known =
    "$y$j9T$F5Jx5fExrKuPp53xLKQ..1$y8e1eitiNDaQsFFW6d.9KbSTlk5zV3R3coZQtfcNAO5";
constexpr std::string_view yescrypt_password = "correct horse battery staple";
constexpr std::string_view pbkdf2_known = "pbkdf2-sha256$1000$000102030405060708090a0b0c0d0e0f$"
                                          "02169e674d80c0fc7292e8610c8f17be140df062af9aa33ea85eaabecffdf08d";
constexpr std::string_view pbkdf2_password = "correct horse battery";

// One fresh hash for the whole file: each costs a full derivation.
const std::string& stored_secret()
{
    static const std::string stored = hash_password("correct horse");
    return stored;
}

// "$y$PARAMS$", the part of a hash that sets its cost.
std::string_view setting_prefix(std::string_view stored)
{
    return stored.substr(0, stored.find('$', 3) + 1);
}

TEST(Password, KnownAnswersPinBothHashFunctions)
{
    EXPECT_TRUE(verify_password(yescrypt_known, yescrypt_password));
    EXPECT_TRUE(verify_password(pbkdf2_known, pbkdf2_password));
    for (std::string_view wrong : {"correct horse battery stapl", "correct horse battery staple ",
                                   "Correct horse battery staple", "correct horse battery", ""})
        EXPECT_FALSE(verify_password(yescrypt_known, wrong)) << '"' << wrong << '"';
    for (std::string_view wrong :
         {"correct horse batter", "correct horse battery ", "correct horse battery staple"})
        EXPECT_FALSE(verify_password(pbkdf2_known, wrong)) << '"' << wrong << '"';
}

TEST(Password, NewHashesAreYescryptAtTheDefaultCostWithAFreshSalt)
{
    const std::string& s = stored_secret();
    EXPECT_EQ(setting_prefix(s), "$y$j9T$") << s;
    EXPECT_FALSE(needs_rehash(s));
    EXPECT_TRUE(verify_password(s, "correct horse"));
    for (const char* wrong : {"correct hors", "correct horse ", "Correct horse", ""})
        EXPECT_FALSE(verify_password(s, wrong)) << '"' << wrong << '"';
    const std::string again = hash_password("correct horse");
    EXPECT_NE(again, s);
    EXPECT_TRUE(verify_password(again, "correct horse"));
}

TEST(Password, OnlyTheEarlierFormNeedsRehashing)
{
    EXPECT_TRUE(needs_rehash(pbkdf2_known));
    for (std::string_view stored : {yescrypt_known, std::string_view("pbkdf2-sha256"), std::string_view(""),
                                    std::string_view("pbkdf2-sha2561$1000$")})
        EXPECT_FALSE(needs_rehash(stored)) << stored;
}

// Changing any part of a stored hash must break the match: a part that is
// parsed but ignored would show up here.
TEST(Password, TamperedHashesNeverVerify)
{
    auto flip = [](std::string_view stored, std::size_t at) {
        std::string t(stored);
        t[at] = t[at] == 'a' ? 'b' : 'a';
        return t;
    };
    const std::string y(yescrypt_known);
    const std::string p(pbkdf2_known);
    const std::string cases[] = {
        flip(y, y.rfind('$') - 1),     // salt
        flip(y, y.rfind('$') + 1),     // first hash character
        flip(y, y.size() - 2),         // late hash character
        "$y$j8T" + y.substr(6),        // another cost
        flip(p, p.find('$', 19) + 1),  // salt
        flip(p, p.size() - 1),         // last hash digit
        "pbkdf2-sha256$1001" + p.substr(18),
    };
    for (const std::string& tampered : cases) {
        ASSERT_NE(tampered, y);
        ASSERT_NE(tampered, p);
        EXPECT_FALSE(verify_password(tampered, yescrypt_password)) << tampered;
        EXPECT_FALSE(verify_password(tampered, pbkdf2_password)) << tampered;
    }
}

TEST(Password, MalformedOrTooCostlyStoredTextNeverVerifies)
{
    const std::string y(yescrypt_known);
    const std::string p(pbkdf2_known);
    const std::string salt_and_hash = p.substr(p.find('$', 14));
    const std::string cases[] = {
        "",
        "!",
        "*",
        "$y$",
        y.substr(0, y.rfind('$')),  // no hash
        y.substr(0, y.size() - 1),  // hash one character short
        y + "A",                    // one character long
        "$y$jFT" + y.substr(6),     // a cost of seconds and a gigabyte
        "$6$" + y.substr(7),        // another scheme of crypt's
        "pbkdf2-sha256",
        "pbkdf2-sha1" + p.substr(13),
        "pbkdf2-sha256$$" + salt_and_hash.substr(1),
        "pbkdf2-sha256$01000" + salt_and_hash,
        "pbkdf2-sha256$+1000" + salt_and_hash,
        "pbkdf2-sha256$999" + salt_and_hash,          // too cheap to trust
        "pbkdf2-sha256$99999999999" + salt_and_hash,  // would hang a sign-in
        "pbkdf2-sha256$1000x" + salt_and_hash,
        p.substr(0, p.size() - 2),         // hash one byte short
        p + "00",                          // one byte long
        p.substr(0, p.size() - 2) + "zz",  // not hex
        p + "$",
        p.substr(0, p.rfind('$')),  // no hash field
    };
    for (const std::string& text : cases) {
        EXPECT_FALSE(verify_password(text, yescrypt_password)) << text;
        EXPECT_FALSE(verify_password(text, pbkdf2_password)) << text;
    }
}

TEST(Password, UppercaseHexOfTheEarlierFormIsStillTheSameHash)
{
    std::string upper(pbkdf2_known);
    for (std::size_t i = upper.find('$', 14); i < upper.size(); ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    ASSERT_NE(upper, pbkdf2_known);
    EXPECT_TRUE(verify_password(upper, pbkdf2_password));
}

// crypt stops at a NUL byte: "password\0anything" would match the hash of
// "password" if it reached crypt.
TEST(Password, OverlongOrNulHoldingPasswordsNeverVerify)
{
    const std::string longest(max_password_bytes, 'x');
    const std::string stored = hash_password(longest);
    EXPECT_TRUE(verify_password(stored, longest));
    EXPECT_FALSE(verify_password(stored, longest + "x"));
    const std::string with_nul = std::string(yescrypt_password) + std::string(1, '\0') + "more";
    EXPECT_FALSE(verify_password(yescrypt_known, with_nul));
    EXPECT_FALSE(verify_password(pbkdf2_known, std::string(pbkdf2_password) + std::string(1, '\0')));
}

TEST(Password, DecoyIsMadeOnceAtTheCostOfARealCheckAndMatchesNoGuess)
{
    EXPECT_EQ(&decoy_hash(), &decoy_hash());
    EXPECT_EQ(setting_prefix(decoy_hash()), setting_prefix(stored_secret()));
    EXPECT_NE(decoy_hash(), stored_secret());
    for (const char* guess : {"", "password", "correct horse"})
        EXPECT_FALSE(verify_password(decoy_hash(), guess)) << guess;
}

TEST(Password, NewPasswordRules)
{
    struct Case {
        std::string password;
        const char* refusal;  // nullptr when taken
    };
    const Case cases[] = {
        {"", "empty"},
        {"elevenchars", "shorter than 12 characters"},
        {"twelve chars", nullptr},
        // Eleven characters in 22 bytes: counted as characters.
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
         "shorter than 12 characters"},
        {"\xc3\xa9leven chars", nullptr},
        {std::string(max_password_bytes, 'x'), nullptr},
        {std::string(max_password_bytes + 1, 'x'), "longer than 511 bytes"},
        {"twelve chars" + std::string(1, '\0') + "x", "NUL"},
    };
    for (const Case& c : cases) {
        const Failure f = check_new_password(c.password);
        if (c.refusal == nullptr) {
            EXPECT_EQ(f, std::nullopt) << c.password;
        } else {
            ASSERT_TRUE(f.has_value()) << c.password;
            EXPECT_NE(f->find(c.refusal), std::string::npos) << *f;
        }
    }
}

}  // namespace

}  // namespace fenceloom
