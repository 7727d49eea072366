kvx_bench(csp DEPS kvx_session)
