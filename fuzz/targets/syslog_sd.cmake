kvx_fuzz_target(syslog_sd DEPS kvx_logrecorder)
