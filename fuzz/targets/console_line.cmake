kvx_fuzz_target(console_line DEPS kvx_mechs)
