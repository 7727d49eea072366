kvx_fuzz_target(mem_text DEPS kvx_base)
