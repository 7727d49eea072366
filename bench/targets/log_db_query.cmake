find_package(SQLite3 REQUIRED)
kvx_bench(log_db_query DEPS kvx_tools SQLite::SQLite3)
