kvx_fuzz_target(cfg_file DEPS kvx_sys kvx_base)
