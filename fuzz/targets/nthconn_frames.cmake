kvx_fuzz_target(nthconn_frames DEPS kvx_server)
