kvx_fuzz_target(bvp_request_utils DEPS kvx_bvp)
