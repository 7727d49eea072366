kvx_fuzz_target(set_text DEPS kvx_set)
