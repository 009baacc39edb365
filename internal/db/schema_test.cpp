/*
 * Checks the table-name rules and the CREATE TABLE texts as plain strings, then table lookup and
 * creation on a live database. In the second part, tables are made by hand through Admin handles
 * and looked up through the context. The log is read last, so its counts add up over the calls
 * made earlier in that test.
 */
#include "internal/db/schema.h"

#include <gtest/gtest.h>

#include "internal/db/db_testing.h"

namespace db {
namespace {

using testing::CountLines;

TEST(SchemaTest, NamesAndRouting) {
  EXPECT_TRUE(ValidName("nexa_miners_20240101"));
  for (const char* bad : {"", "nexa-miners", "nexa miners", "x'y", "a`b", "n;DROP"})
    EXPECT_FALSE(ValidName(bad)) << bad;
  // MySQL limits a table name to 64 characters, so 65 must be refused even though the letters
  // themselves are fine.
  EXPECT_FALSE(ValidName(std::string(65, 'a')));
  for (const char* s : {"nexa_blk_detail", "nexa_blk_new", "nexa_blk_height_detail",
                        "nexa_block_detail_1000_1100"})
    EXPECT_TRUE(InSharesDb(s)) << s;
  // nexa_pool_blkstats_20240101 contains "blk" but belongs to the pool database, so routing on
  // those three letters alone would fail here.
  for (const char* p : {"nexa_miners", "nexa_miners_20240101", "nexa_pool_blkstats_20240101",
                        "nexa_address"})
    EXPECT_FALSE(InSharesDb(p)) << p;
}

TEST(SchemaTest, CreateStatementTexts) {
  EXPECT_EQ(CreateTableStatement("blk_height_detail", "nexa_blk_height_detail"),
            "CREATE TABLE `nexa_blk_height_detail`(`id` INT(10) NOT NULL AUTO_INCREMENT,`date` "
            "DATETIME NOT NULL,`from` INT(10),`to` INT(10), PRIMARY KEY (`id`))");
  // The key is addr, not id. MySQL accepts AUTO_INCREMENT only on an indexed column, hence the
  // UNIQUE on id.
  EXPECT_EQ(CreateTableStatement("address", "alph_address"),
            "CREATE TABLE `alph_address`(`id` INT(10) AUTO_INCREMENT UNIQUE,`date` DATETIME NOT "
            "NULL,`addr` VARCHAR(128),`alias` VARCHAR(128),`valid` TINYINT(1), PRIMARY KEY "
            "(`addr`))");
  EXPECT_EQ(CreateTableStatement("blk_new", "nexa_blk_new"),
            "CREATE TABLE `nexa_blk_new`(`id` INT(10) NOT NULL AUTO_INCREMENT,`date` DATETIME NOT "
            "NULL,`height` INT(10),`hash` VARCHAR(128),`success` TINYINT(1),`nonce` "
            "VARCHAR(64),`subidx` INT(10), PRIMARY KEY (`id`))");
  EXPECT_EQ(CreateTableStatement("blocks", "nexa_blocks"), "");
}

class SchemaDbTest : public testing::DbTest {};

TEST_F(SchemaDbTest, ExistenceTestAndCreation) {
  auto ctx = Init();
  ASSERT_TRUE(ctx);
  auto pool = Admin(pool_);
  auto shares = Admin(shares_);

  // A LIKE pattern: another character in place of an underscore matches.
  ASSERT_FALSE(pool->Exec("CREATE TABLE nexaXminers (id INT)", {}, nullptr));
  EXPECT_TRUE(CheckTableIsExist(*ctx, "nexa_miners"));
  // An existing table is never altered.
  ASSERT_FALSE(pool->Exec("CREATE TABLE nexa_miners_stats (id INT, other INT)", {}, nullptr));
  // No error is expected although these columns differ from those of the kind; the column list
  // read back shows the old table was kept.
  EXPECT_FALSE(CreateTable(*ctx, "miners_stats", "nexa"));
  EXPECT_EQ(Column(pool_, "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE "
                          "TABLE_SCHEMA = '" + pool_ + "' AND TABLE_NAME = 'nexa_miners_stats' "
                          "ORDER BY ORDINAL_POSITION"),
            (std::vector<std::string>{"id", "other"}));

  // An archive name is looked up in the database that holds it.
  ASSERT_FALSE(shares->Exec("CREATE TABLE nexa_block_detail_1_2 (id INT)", {}, nullptr));
  EXPECT_TRUE(CheckTableIsExist(*ctx, "nexa_block_detail_1_2"));
  ASSERT_FALSE(pool->Exec("CREATE TABLE nexa_miners_20240101 (id INT)", {}, nullptr));
  EXPECT_TRUE(CheckTableIsExist(*ctx, "nexa_miners_20240101"));
  EXPECT_FALSE(CheckTableIsExist(*ctx, "nexa_blk_new"));
  EXPECT_FALSE(CheckTableIsExist(*ctx, "x' OR '1"));

  ::testing::internal::CaptureStderr();
  // The capture spans both failing calls, so err holds the messages of the unknown kind and of the
  // malformed coin.
  Error unknown = CreateTable(*ctx, "blocks", "nexa");
  Error badcoin = CreateTable(*ctx, "miners", "ne'xa");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(unknown);
  EXPECT_TRUE(badcoin);
  EXPECT_NE(err.find(" [db],create table unkown table\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" [db],create table err: result: " + unknown.text() + "\n"),
            std::string::npos)
      << err;

  auto log = Log();
  // The single lookup of the absent nexa_blk_new is expected to leave two warnings, the malformed
  // name one.
  EXPECT_EQ(CountLines(log, "warn", "check table existence failed:", "nexa_blk_new"), 2);
  EXPECT_EQ(CountLines(log, "warn", "check table existence failed:", "x' OR '1"), 1);
  // The unknown kind leaves three lines: this notice, the creation result and a query error with
  // the same text.
  EXPECT_EQ(CountLines(log, "info", "create table unkown table:", "blocks"), 1);
  EXPECT_EQ(CountLines(log, "info", "create table err: result:", unknown.text()), 1);
  EXPECT_EQ(CountLines(log, "error", "query db err", unknown.text()), 1);
  EXPECT_EQ(CountLines(log, "info", "create table err: result:", badcoin.text()), 1);
}

}  // namespace
}  // namespace db
