"""How the remote NER clients talk to their peers: settings checks, the bounded
request, answer decoding and the masking of secrets and text in errors and logs."""
