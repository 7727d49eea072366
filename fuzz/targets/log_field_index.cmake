kvx_fuzz_target(log_field_index DEPS kvx_logdb)
