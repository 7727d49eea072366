kvx_bench(nthconn DEPS kvx_server kvx_sim_suite_peer)
