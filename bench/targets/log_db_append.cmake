find_package(SQLite3 REQUIRED)
kvx_bench(log_db_append DEPS kvx_logdb SQLite::SQLite3)
