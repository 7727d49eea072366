kvx_fuzz_target(csp_session DEPS kvx_session)
