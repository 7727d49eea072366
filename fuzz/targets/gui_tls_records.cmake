kvx_fuzz_target(gui_tls_records DEPS kvx_tls)
