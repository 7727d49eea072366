kvx_fuzz_target(phash_open DEPS kvx_containers kvx_sys kvx_base)
