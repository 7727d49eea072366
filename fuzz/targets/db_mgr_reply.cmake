kvx_fuzz_target(db_mgr_reply DEPS kvx_dbmgrapi)
