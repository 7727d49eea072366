kvx_bench(ssh_client DEPS kvx_ssh)
