/*
 * Exercises the password functions through their public interface: the stored form, right and
 * wrong passwords, altered and malformed stored text, the length limit and the decoy. Most tests
 * start from the one string that stored_secret() keeps and change only copies of it, so their
 * order does not matter. Those that cut or alter the string rely on the layout the first test pins
 * down: 21 characters of prefix, 32 salt digits, a '$' and 64 hash digits.
 */
#include "password.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace {

// One hash for the whole file: each costs a full derivation.
const std::string& stored_secret()
{
    static const std::string stored = hash_password("correct horse");
    return stored;
}

bool lowercase_hex(std::string_view text)
{
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(Password, StoredFormHasSchemeIterationsSaltAndHash)
{
    const std::string& s = stored_secret();
    const std::string_view prefix = "pbkdf2-sha256$600000$";
    ASSERT_EQ(s.substr(0, prefix.size()), prefix);
    const std::string_view rest = std::string_view(s).substr(prefix.size());
    // An ASSERT, since rest[32] and the substrings below need the full length.
    ASSERT_EQ(rest.size(), 32u + 1 + 64) << s;
    EXPECT_EQ(rest[32], '$') << s;
    EXPECT_TRUE(lowercase_hex(rest.substr(0, 32)) && lowercase_hex(rest.substr(33))) << s;
}

TEST(Password, RightPasswordVerifiesAndNearMissesDoNot)
{
    EXPECT_TRUE(verify_password(stored_secret(), "correct horse"));
    for (const char* wrong : {"correct hors", "correct horse ", "Correct horse", ""})
        EXPECT_FALSE(verify_password(stored_secret(), wrong)) << '"' << wrong << '"';
}

TEST(Password, SameCredentialHashesWithFreshSalt)
{
    const std::string again = hash_password("correct horse");
    // The password is the same, so only a new salt can make the two strings differ.
    EXPECT_NE(again, stored_secret());
    EXPECT_TRUE(verify_password(again, "correct horse"));
}

// Changing any field of the stored form must break the match: a field that
// is parsed but ignored would show up here.
TEST(Password, TamperedFieldsNeverVerify)
{
    const std::string& s = stored_secret();
    // With the 21-character prefix the salt starts at 21 and the hash at 54, so hash_at + 63 is
    // the very last digit.
    const auto salt_at = s.find('$', s.find('$') + 1) + 1;
    const auto hash_at = s.rfind('$') + 1;
    // Replaces one hex digit with another, so the text still parses and the mismatch has to come
    // from the comparison of the hashes.
    auto flip = [&](std::size_t at) {
        std::string t = s;
        t[at] = t[at] == '0' ? '1' : '0';
        return t;
    };
    std::string more_iterations = s;
    // The first match is the count, which stands ahead of the hex fields; 600001 is within the
    // accepted bounds, so it is really used to derive.
    more_iterations.replace(s.find("600000"), 6, "600001");
    for (const std::string& tampered : {flip(salt_at), flip(hash_at + 63), flip(hash_at), more_iterations})
        EXPECT_FALSE(verify_password(tampered, "correct horse")) << tampered;
}

TEST(Password, MalformedStoredTextNeverVerifies)
{
    const std::string& s = stored_secret();
    const auto hash_at = s.rfind('$') + 1;
    // Starts with the '$' that ends the count, so a case can put any count in front of it; the
    // empty-count case writes both '$' itself and drops this one.
    const std::string salt_and_hash = s.substr(s.find('$', s.find('$') + 1));
    // parse_stored turns each of these away before any derivation, so adding a case costs next to
    // nothing.
    const std::string cases[] = {
        "",
        "!",
        "*",
        "pbkdf2-sha256",
        "pbkdf2-sha1" + s.substr(13),
        "pbkdf2-sha256$$" + salt_and_hash.substr(1),
        "pbkdf2-sha256$0600000" + salt_and_hash,
        "pbkdf2-sha256$+600000" + salt_and_hash,
        "pbkdf2-sha256$1" + salt_and_hash,                     // too cheap to trust
        "pbkdf2-sha256$99999999999" + salt_and_hash,           // would hang a sign-in
        "pbkdf2-sha256$600000x" + salt_and_hash,
        s.substr(0, s.size() - 2),                             // hash one byte short
        s + "00",                                              // one byte long
        s.substr(0, hash_at) + "zz" + s.substr(hash_at + 2),   // not hex
        s + "$",
        s.substr(0, hash_at - 1),                              // no hash field
    };
    for (const std::string& text : cases)
        EXPECT_FALSE(verify_password(text, "correct horse")) << text;
}

TEST(Password, UppercaseHexIsStillTheSameHash)
{
    std::string upper = stored_secret();
    // The first '$' is at 13, so searching from 14 finds the one after the count. The scheme stays
    // in lower case because it is compared exactly.
    for (std::size_t i = upper.find('$', 14); i < upper.size(); ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    EXPECT_TRUE(verify_password(upper, "correct horse"));
}

// Tests both sides of the limit: 1024 bytes hash and verify, 1025 give false.
TEST(Password, OverlongPasswordNeverVerifies)
{
    const std::string longest(max_password_bytes, 'x');
    const std::string stored = hash_password(longest);
    EXPECT_TRUE(verify_password(stored, longest));
    EXPECT_FALSE(verify_password(stored, longest + "x"));
}

TEST(Password, DecoyIsMadeOnceAndMatchesNoGuess)
{
    // Compares addresses, not text: both calls must return the same object.
    EXPECT_EQ(&decoy_hash(), &decoy_hash());
    EXPECT_EQ(decoy_hash().substr(0, 21), "pbkdf2-sha256$600000$");
    for (const char* guess : {"", "password", "correct horse"})
        EXPECT_FALSE(verify_password(decoy_hash(), guess)) << guess;
}

}  // namespace
