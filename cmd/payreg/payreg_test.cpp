/*
 * Checks the parts of payreg that work without a database: flag parsing, coin names, aliases, date
 * text, server addresses and the settings file. Most tests walk a table of inputs with expected
 * results, and SCOPED_TRACE names the failing input. The settings test writes real files into a
 * temporary directory, because file modes are part of what it checks. No test opens a MysqlConn.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/payreg/flags.h"
#include "cmd/payreg/mysql_conn.h"
#include "cmd/payreg/registration.h"
#include "cmd/payreg/settings.h"
#include "tests/support/testenv.h"

namespace payreg {
namespace {

// One command line and the state expected after parsing it. All fields are compared in every case,
// so error must be "" unless the result is kError.
struct FlagCase {
  std::vector<const char*> args;
  FlagSet::Result result;
  std::string addr;    // expected value after kOk
  std::string coin;
  std::string error;   // expected error after kError
};

TEST(FlagSetTest, ParsesForms) {
  const FlagCase cases[] = {
      {{}, FlagSet::Result::kOk, "", "", ""},
      {{"-addr", "A"}, FlagSet::Result::kOk, "A", "", ""},
      {{"-addr=A", "-coin=alph"}, FlagSet::Result::kOk, "A", "alph", ""},
      {{"--addr", "A", "--coin=x"}, FlagSet::Result::kOk, "A", "x", ""},
      {{"-addr=", "-coin", ""}, FlagSet::Result::kOk, "", "", ""},
      {{"-addr", "A", "-addr", "B"}, FlagSet::Result::kOk, "B", "", ""},
      {{"-addr=a=b"}, FlagSet::Result::kOk, "a=b", "", ""},
      // A value may begin with a dash.
      {{"-addr", "-coin"}, FlagSet::Result::kOk, "-coin", "", ""},
      // Flags end at the first non-flag and after "--".
      {{"-addr", "A", "rest", "-coin", "x"}, FlagSet::Result::kOk, "A", "", ""},
      {{"-addr", "A", "--", "-coin", "x"}, FlagSet::Result::kOk, "A", "", ""},
      {{"-addr", "A", "-", "-coin", "x"}, FlagSet::Result::kOk, "A", "", ""},
      {{"-h"}, FlagSet::Result::kHelp, "", "", ""},
      {{"-help"}, FlagSet::Result::kHelp, "", "", ""},
      {{"-addr", "A", "--help"}, FlagSet::Result::kHelp, "A", "", ""},
      {{"-x"}, FlagSet::Result::kError, "", "", "flag provided but not defined: -x"},
      {{"-addr"}, FlagSet::Result::kError, "", "", "flag needs an argument: -addr"},
      {{"---addr"}, FlagSet::Result::kError, "", "", "bad flag syntax: ---addr"},
      {{"-=A"}, FlagSet::Result::kError, "", "", "bad flag syntax: -=A"},
  };
  for (const FlagCase& c : cases) {
    std::string joined;
    for (const char* a : c.args) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    // Fresh targets and a fresh FlagSet for each case, so an expected "" cannot be hidden or
    // broken by a value from the case before.
    std::string addr, coin;
    FlagSet flags("payreg");
    flags.String("addr", "The mining address (string)", &addr);
    flags.String("coin", "The coin name (string)", &coin);
    FlagSet::Result r = flags.Parse(c.args);
    EXPECT_EQ(r, c.result);
    // Compared even after kHelp and kError: in "-addr A --help" the address is already stored when
    // parsing stops.
    EXPECT_EQ(addr, c.addr);
    EXPECT_EQ(coin, c.coin);
    EXPECT_EQ(flags.error(), c.error);
  }
}

TEST(FlagSetTest, UsageListsEveryFlagWithHelp) {
  std::string a, b;
  FlagSet flags("payreg");
  flags.String("addr", "The mining address (string)", &a);
  flags.String("db", "The db name (string)", &b);
  // The whole text is compared, so the spaces, the tab and the final newline are fixed as well as
  // the words.
  EXPECT_EQ(flags.Usage(),
            "Usage of payreg:\n"
            "  -addr string\n"
            "    \tThe mining address (string)\n"
            "  -db string\n"
            "    \tThe db name (string)\n");
}

TEST(RegistrationTest, CoinNames) {
  for (const char* ok : {"nexa", "alph", "Coin_2", "_"}) EXPECT_TRUE(IsValidCoinName(ok)) << ok;
  // Covers characters that could end or extend a table name in SQL, such as ';', '-', '.', quotes
  // and blanks, and a letter outside ASCII given as its UTF-8 bytes.
  for (const char* bad : {"", "nexa;", "ne xa", "nexa_address--", "a.b", "a`b", "a'b",
                          "n\xc3\xa9xa", "a\nb"})
    EXPECT_FALSE(IsValidCoinName(bad)) << bad;
}

TEST(RegistrationTest, AliasIsLowerHexMd5OfAddressThenSalt) {
  EXPECT_EQ(Alias("nexa:qz1ab9c", "abcdefgh1_yz"), "b6dd9767eb20be76e16458963d373520");
  // This is the well-known MD5 of "abc": splitting it as "ab" and "c" proves that nothing is put
  // between address and salt.
  EXPECT_EQ(Alias("ab", "c"), "900150983cd24fb0d6963f7d28e17f72");
}

// Checks the shape and not the digits, since the local time for 0 depends on the time zone of the
// machine.
TEST(RegistrationTest, LocalDateTimeForm) {
  std::string d = LocalDateTime(0);
  // An ASSERT, because the lines below index up to position 16 and a shorter string must end the
  // test first.
  ASSERT_EQ(d.size(), 19u) << d;
  for (size_t i : {4u, 7u}) EXPECT_EQ(d[i], '-');
  EXPECT_EQ(d[10], ' ');
  for (size_t i : {13u, 16u}) EXPECT_EQ(d[i], ':');
}

TEST(MysqlConnTest, ServerAddress) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    unsigned port;
  } cases[] = {
      {"127.0.0.1:3306", true, "127.0.0.1", 3306},
      {"db.example:1", true, "db.example", 1},
      {"[::1]:13306", true, "::1", 13306},
      {"127.0.0.1", false, "", 0},
      {":3306", false, "", 0},
      {"host:", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:33x", false, "", 0},
      {"::1:3306", false, "", 0},
      {"[::1]3306", false, "", 0},
  };
  // The table holds both sides of the port limits that matter: 1 passes while 0 and 65536 fail.
  // For refused texts just the result and a non-empty error are checked, not the contents of a.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ServerAddress a;
    std::string err;
    EXPECT_EQ(ParseServerAddress(c.text, &a, &err), c.ok);
    if (c.ok) {
      EXPECT_EQ(a.host, c.host);
      EXPECT_EQ(a.port, c.port);
    } else {
      EXPECT_NE(err, "");
    }
  }
}

TEST(SettingsTest, Loading) {
  testenv::TempDir dir;
  // password is the value expected after a successful load; it is "" for the file that leaves
  // db_password out, which is allowed, unlike a missing alias_salt.
  struct Case {
    const char* content;
    mode_t mode;
    bool ok;
    const char* password;
  } cases[] = {
      {R"({"db_password":"s3cret","alias_salt":"abcdefgh1_yz"})", 0600, true, "s3cret"},
      {R"({"alias_salt":"abcdefgh1_yz"})", 0400, true, ""},
      {R"({"db_password":"s3cret","alias_salt":"abcdefgh1_yz"})", 0640, false, ""},
      {R"({"db_password":"s3cret","alias_salt":"abcdefgh1_yz"})", 0604, false, ""},
      {R"({"db_password":"s3cret"})", 0600, false, ""},
      {R"({"db_password":"s3cret","alias_salt":"short"})", 0600, false, ""},
      {R"({"db_password":7,"alias_salt":"abcdefgh1_yz"})", 0600, false, ""},
      {R"(db_password=s3cret)", 0600, false, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // Each case gets its own file, "s0", "s1" and so on, so the read-only mode 0400 of one case
    // does not get in the way of writing the next.
    std::string name = "s" + std::to_string(n++);
    dir.Write(name, c.content);
    // The mode is set explicitly after writing, so the umask has no say in it. 0640 adds read
    // access for the group and 0604 for others; each alone must cause a refusal.
    ASSERT_EQ(chmod(dir.File(name).c_str(), c.mode), 0);
    Settings s;
    std::string err;
    EXPECT_EQ(LoadSettings(dir.File(name), &s, &err), c.ok) << err;
    if (c.ok) {
      EXPECT_EQ(s.db_password, c.password);
      EXPECT_EQ(s.alias_salt, "abcdefgh1_yz");
    } else {
      // Errors name the file but never a value from it.
      EXPECT_NE(err.find(dir.File(name)), std::string::npos) << err;
      EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
      EXPECT_EQ(err.find("abcdefgh1_yz"), std::string::npos) << err;
    }
  }
  Settings s;
  std::string err;
  // These two fail at different steps: the missing file at open, the directory at the regular-file
  // check, since a directory can be opened for reading.
  EXPECT_FALSE(LoadSettings(dir.File("missing"), &s, &err));
  EXPECT_FALSE(LoadSettings(dir.path(), &s, &err));  // a directory
}

}  // namespace
}  // namespace payreg
