kvx_fuzz_target(bvp_message DEPS kvx_bvp)
