kvx_fuzz_target(bv_log_decode DEPS kvx_logdb)
