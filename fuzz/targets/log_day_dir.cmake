kvx_fuzz_target(log_day_dir DEPS kvx_logdb)
