/* The table back-end contract on the database module. */
#include "sqlite_test.h"
#include "table_contract.h"

INSTANTIATE_TYPED_TEST_SUITE_P(SQLite, TableContract, ::testing::Types<sqlite_test::SqliteBackend>);
