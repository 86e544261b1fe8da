// SPDX-License-Identifier: GPL-3.0-or-later
// The kernel's ruleset beside the file, on the real stack with real nft:
// tables someone else added are listed, counted and named as what an
// apply would remove; set elements another program adds are no change;
// a listing that is missing, damaged or too large is a plain sentence.

#include "tokens.h"
#include "web_stack.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace fenceloom {
namespace {

// Changes the tables in the stack's namespace behind the server's back and compares what the
// server then says over HTTP. The fixture gives each test a running stack, an admin session for
// the JSON routes and a stored token for /metrics. The tests run the listing step themselves,
// because the kernel routes and the metric answer from the file that step leaves. Other tests
// damage that file, watch when a new listing is asked for, and run listing steps side by side.
const std::string password = "right horse battery";
const std::string token = "flt_" + std::string(64, 'k');

// The admin's ruleset: a table with a set a blocker fills in.
const std::string admins_ruleset = "flush ruleset\n"
                                   "table inet filter {\n"
                                   "\tset blocked {\n\t\ttype ipv4_addr\n\t}\n"
                                   "\tchain input {\n"
                                   "\t\ttype filter hook input priority 0; policy accept;\n"
                                   "\t\tip saddr @blocked drop\n"
                                   "\t\ttcp dport 22 counter accept\n"
                                   "\t}\n"
                                   "}\n";

void listed(const Stack& stack)
{
    const CommandResult ran = list_kernel(stack);
    ASSERT_EQ(ran.status, 0) << ran.output;
}

// The result points into the given document and dangles once that is assigned anew, so the tests
// look a table up again after each new answer. Family and name must both match, since nftables
// lets two families hold tables of the same name.
const nlohmann::json* table_named(const nlohmann::json& kernel, const std::string& family,
                                  const std::string& name)
{
    for (const nlohmann::json& table : kernel["tables"])
        if (table["family"] == family && table["name"] == name)
            return &table;
    return nullptr;
}

std::string metric(Stack& stack, const std::string& name)
{
    const HttpReply scraped = request(stack, "GET", "/metrics", "", {"Authorization: Bearer " + token});
    EXPECT_EQ(scraped.status, 200) << scraped.body;
    // The line break before the name and the space after it keep HELP and TYPE lines and longer
    // names from matching. A sample with labels, or one on the very first line, is not found
    // either.
    const std::size_t at = scraped.body.find("\n" + name + " ");
    if (at == std::string::npos)
        return "absent";
    // The 2 skips that line break and space: a 24-character name found at 100 has its value at
    // 126. With no line break after the value, substr stops at the end of the body.
    const std::size_t start = at + name.size() + 2;
    return scraped.body.substr(start, scraped.body.find('\n', start) - start);
}

// GoogleTest builds this anew for each test, so no test sees another's rulesets or listing. The
// stack starts before SetUp; if an assertion there fails, the test body is skipped but TearDown
// still runs.
class Kernel : public testing::Test {
protected:
    std::unique_ptr<Stack> stack = start_stack();
    Client admin;
    void SetUp() override
    {
        const passwd* nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        ASSERT_EQ(write_tokens(tokens_path(stack->settings), {{"admin", "robot", 1, 0, token_hash(token)}},
                               nobody->pw_gid),
                  std::nullopt);
        admin = sign_in(*stack, "admin", password);
    }
    void TearDown() override { EXPECT_EQ(stop_stack(*stack), 0) << web_stderr(*stack); }
    void apply_and_confirm(const std::string& text)
    {
        const HttpReply applied = post(admin, "/api/apply", {{"text", text}});
        ASSERT_EQ(applied.status, 200) << applied.body;
        ASSERT_EQ(post(admin, "/api/confirm", {{"id", applied.json.value("id", 0LL)}}).status, 200);
    }
};

TEST_F(Kernel, ForeignTableIsListedCountedAndNamedAtApplyWhileNewElementsAreNoChange)
{
    apply_and_confirm(admins_ruleset);
    listed(*stack);
    HttpReply kernel = get(admin, "/api/kernel");
    ASSERT_EQ(kernel.status, 200) << kernel.body;
    EXPECT_EQ(kernel.json["listing"], "ok");
    EXPECT_EQ(kernel.json["changed"], false) << "the first listing after the install is the baseline";
    EXPECT_EQ(kernel.json["live_flushes"], true);
    const nlohmann::json* filter = table_named(kernel.json, "inet", "filter");
    ASSERT_NE(filter, nullptr) << kernel.body;
    EXPECT_EQ((*filter)["defined_by_live"], true);
    const nlohmann::json& input = (*filter)["chains"].at(0);
    EXPECT_EQ(input["hook"], "input");
    EXPECT_EQ(input["policy"], "accept");
    EXPECT_EQ(input["rule_count"], 2);
    // The counter is expected bare: packet and byte numbers in the text would make it differ from
    // one listing to the next.
    EXPECT_EQ(input["rules"], (nlohmann::json{"ip saddr @blocked drop", "tcp dport 22 counter accept"}));
    EXPECT_EQ((*filter)["sets"], (nlohmann::json{{{"name", "blocked"}, {"type", "ipv4_addr"}}}));
    EXPECT_EQ(metric(*stack, "fenceloom_foreign_tables"), "0");

    // A blocker adds an address to the admin's set: no change of structure,
    // and the address is nowhere in the answer.
    ASSERT_EQ(in_namespace(*stack, "nft add element inet filter blocked '{ 192.0.2.7 }'").status, 0);
    // Without this step the next answer would still come from the earlier listing, and the checks
    // after it would prove nothing.
    listed(*stack);
    kernel = get(admin, "/api/kernel");
    EXPECT_EQ(kernel.json["changed"], false) << kernel.body;
    EXPECT_EQ(kernel.body.find("192.0.2.7"), std::string::npos);

    // Another program adds a table of its own.
    ASSERT_EQ(in_namespace(*stack, "nft add table inet other").status, 0);
    listed(*stack);
    kernel = get(admin, "/api/kernel");
    EXPECT_EQ(kernel.json["changed"], true) << kernel.body;
    const nlohmann::json* other = table_named(kernel.json, "inet", "other");
    ASSERT_NE(other, nullptr) << kernel.body;
    EXPECT_EQ((*other)["defined_by_live"], false);
    EXPECT_EQ(metric(*stack, "fenceloom_foreign_tables"), "1");

    // This route tells what the text would remove and applies nothing. The flush drops inet filter
    // too, but the same text defines it again, so it is not named.
    const HttpReply flushing = post(admin, "/api/kernel/removals", {{"text", admins_ruleset}});
    ASSERT_EQ(flushing.status, 200) << flushing.body;
    EXPECT_EQ(flushing.json, (nlohmann::json{{"flushes", true},
                                             {"removes", {{{"family", "inet"}, {"name", "other"}}}},
                                             {"listing", "ok"}}));
    // With no flush the text leaves inet other alone, and its delete names a table the kernel does
    // not hold, so nothing is removed.
    const HttpReply keeping =
        post(admin, "/api/kernel/removals", {{"text", "table inet filter {\n}\ndelete table ip gone\n"}});
    EXPECT_EQ(keeping.json["removes"], nlohmann::json::array()) << keeping.body;
    EXPECT_EQ(keeping.json["flushes"], false);

    // The apply goes ahead: the other table is gone, and the install asks
    // for a new listing, after which nothing is foreign or changed.
    apply_and_confirm(admins_ruleset);
    EXPECT_NE(in_namespace(*stack, "nft list table inet other").status, 0) << "the flush removed it";
    listed(*stack);
    kernel = get(admin, "/api/kernel");
    EXPECT_EQ(kernel.json["changed"], false) << kernel.body;
    EXPECT_EQ(table_named(kernel.json, "inet", "other"), nullptr);
    EXPECT_EQ(metric(*stack, "fenceloom_foreign_tables"), "0");
}

TEST_F(Kernel, MissingDamagedOrOversizedListingIsASentenceAndNoMetric)
{
    const std::string file = kernel_listing_file(*stack);
    // The damaged text stops inside a string. The too large one is 16 bytes of valid JSON followed
    // by 16,777,217 spaces, so only its size can be the reason it is turned down.
    const struct {
        const char* what;
        std::string content;  // empty: no file at all
        const char* sentence;
    } cases[] = {
        {"missing", "", "There is no listing of the kernel's ruleset yet."},
        {"damaged", "{\"nftables\": [{\"table\": {\"family\": \"inet\", \"na",
         "The kernel's listing is damaged: it is not nft's JSON."},
        {"too large", "{\"nftables\": []}" + std::string((16 << 20) + 1, ' '),
         "The kernel's listing is larger than 16 MiB, more than this server reads."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(file.c_str());
        if (!c.content.empty())
            write_file(file, c.content, 0644);
        const HttpReply kernel = get(admin, "/api/kernel");
        ASSERT_EQ(kernel.status, 200) << kernel.body;
        EXPECT_EQ(kernel.json["listing"], c.sentence);
        EXPECT_EQ(kernel.json["tables"], nlohmann::json::array());
        EXPECT_EQ(kernel.json["taken"], nullptr);
        const HttpReply removals = post(admin, "/api/kernel/removals", {{"text", admins_ruleset}});
        EXPECT_EQ(removals.json["listing"], c.sentence);
        EXPECT_EQ(removals.json["flushes"], true);
        // A 0 here would claim that there is no foreign table, which cannot be told without a
        // listing.
        EXPECT_EQ(metric(*stack, "fenceloom_foreign_tables"), "absent");
    }
    listed(*stack);
    EXPECT_EQ(get(admin, "/api/kernel").json["listing"], "ok") << "and a good listing after them is read";
}

TEST_F(Kernel, InstallsAndStaleListingsAskForANewOneButNotOnEveryRequest)
{
    const std::string request_file = stack->dir.file("kernel-request");
    struct stat seen {};
    ASSERT_EQ(stat(request_file.c_str(), &seen), 0);
    EXPECT_EQ(seen.st_uid, 0u) << "root's, so the web user cannot replace it";
    EXPECT_EQ(seen.st_mode & 07777, 0600u);
    // Time of the last write in nanoseconds: 5 s and 20 ns give 5,000,000,020. Whole seconds would
    // hide a second write within the same second.
    const auto written = [&request_file] {
        struct stat now {};
        stat(request_file.c_str(), &now);
        return now.st_mtim.tv_sec * 1'000'000'000LL + now.st_mtim.tv_nsec;
    };

    // No listing yet: the first look asks, one right after it does not.
    long long before = written();
    get(admin, "/api/kernel");
    const long long asked = written();
    EXPECT_GT(asked, before);
    get(admin, "/api/kernel");
    EXPECT_EQ(written(), asked) << "asked again within seconds";

    // An install asks even then.
    apply_and_confirm(admins_ruleset);
    EXPECT_GT(written(), asked) << "an install asks";
}

TEST_F(Kernel, ListingStepRunTwiceAtOnceLeavesAWholeFileEachTime)
{
    // Large enough that a listing is written in many pieces.
    std::string big = "table inet big {\n\tset many {\n\t\ttype ipv4_addr\n\t\telements = { ";
    for (int i = 0; i < 5000; ++i)
        big += "10." + std::to_string(i / 250 % 256) + "." + std::to_string(i % 250) + "." +
               std::to_string(i / 64000 + 1) + ", ";
    big += "10.255.255.255 }\n\t}\n}\n";
    write_file(stack->dir.file("big.nft"), big);
    ASSERT_EQ(in_namespace(*stack, "nft -f " + shell_quote(stack->dir.file("big.nft"))).status, 0);

    // Two steps at once while a reader reads: every read finds a whole
    // listing, never a half-written one.
    const std::string file = kernel_listing_file(*stack);
    const std::string step = std::string(FENCELOOM_LIST_KERNEL) + " " + shell_quote(stack->dir.path);
    const std::string whole =
        "python3 -c 'import json,sys; json.load(open(sys.argv[1]))' " + shell_quote(file);
    // The first step runs alone so that the readers have a file to open. Each round then starts
    // two steps in the background, reads twice beside them and waits for both. Python fails on
    // JSON that is cut short, which ends the shell with status 1; the background steps' own
    // statuses are not looked at.
    const CommandResult raced = in_namespace(
        *stack, "sh -c " + shell_quote(step + " && for i in 1 2 3 4 5; do " + step + " & " + step + " & " +
                                       whole + " || exit 1; " + whole + " || exit 1; wait; done; " + whole));
    EXPECT_EQ(raced.status, 0) << raced.output;
    // The last dot needs one more character, so kernel.json itself is not counted. grep exits with
    // 1 when it counts 0, hence only the output is compared.
    EXPECT_EQ(run_command("ls -A " + shell_quote(stack->dir.path) + " | grep -c kernel.json.").output, "0\n")
        << "no temporary file is left behind";
    // The 5,001 addresses, each at least 8 characters and two quotes, come to 50,010 bytes or
    // more, so a listing that lost its elements fails here.
    EXPECT_GT(std::filesystem::file_size(file), 50'000u);
}

}  // namespace
}  // namespace fenceloom
