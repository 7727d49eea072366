kvx_fuzz_target(broker_relay DEPS kvx_broker)
