kvx_fuzz_target(log_day_file DEPS kvx_logdb)
