#include "databases/database_statements.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(DatabaseStatements, MysqlProvisioning) {
  EXPECT_EQ(mysqlProvisionStatements("shop_db", "shop_user", "s3cret"),
            "CREATE DATABASE IF NOT EXISTS `shop_db`;\n"
            "CREATE USER IF NOT EXISTS 'shop_user'@'localhost' IDENTIFIED BY 's3cret';\n"
            "ALTER USER 'shop_user'@'localhost' IDENTIFIED BY 's3cret';\n"
            "GRANT ALL PRIVILEGES ON `shop\\_db`.* TO 'shop_user'@'localhost';\n"
            "FLUSH PRIVILEGES;\n");
}

TEST(DatabaseStatements, MysqlPasswordIsEscaped) {
  std::string s = mysqlProvisionStatements("db", "u", "a'b\"c\\d$e$$f");
  EXPECT_NE(s.find("IDENTIFIED BY 'a''b\"c\\\\d$e$$f';\n"), std::string::npos) << s;
}

TEST(DatabaseStatements, PostgresRoleBlock) {
  EXPECT_EQ(pgRoleBlock("shop_user", "s3cret"),
            "DO $qm$\n"
            "BEGIN\n"
            "  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'shop_user') THEN\n"
            "    ALTER ROLE \"shop_user\" WITH LOGIN PASSWORD 's3cret';\n"
            "  ELSE\n"
            "    CREATE ROLE \"shop_user\" WITH LOGIN PASSWORD 's3cret';\n"
            "  END IF;\n"
            "END\n"
            "$qm$;\n");
}

TEST(DatabaseStatements, PostgresRoleBlockQuotesPasswordAndPicksAFreeTag) {
  std::string s = pgRoleBlock("u", "a'b\"c\\d$$ $qm$");
  EXPECT_TRUE(s.starts_with("DO $qm_1$\nBEGIN\n")) << s;
  EXPECT_TRUE(s.ends_with("END\n$qm_1$;\n")) << s;
  EXPECT_NE(s.find("ALTER ROLE \"u\" WITH LOGIN PASSWORD E'a''b\"c\\\\d$$ $qm$';\n"), std::string::npos) << s;
  EXPECT_NE(s.find("CREATE ROLE \"u\" WITH LOGIN PASSWORD E'a''b\"c\\\\d$$ $qm$';\n"), std::string::npos) << s;
}

TEST(DatabaseStatements, PostgresDatabaseStatements) {
  EXPECT_EQ(pgDatabaseLookup("shop"), "SELECT 1 FROM pg_database WHERE datname = 'shop';");
  EXPECT_EQ(pgCreateDatabase("shop", "shop_user"), "CREATE DATABASE \"shop\" OWNER \"shop_user\";");
  EXPECT_EQ(pgAlterDatabaseOwner("shop", "shop_user"), "ALTER DATABASE \"shop\" OWNER TO \"shop_user\";");
}

}  // namespace
}  // namespace qm
