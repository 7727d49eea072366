kvx_bench(gui_tls DEPS kvx_tls)
