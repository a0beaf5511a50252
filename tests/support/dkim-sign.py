#!/usr/bin/python3
# Signs a message with DKIM for tests: dkim-sign.py MESSAGE KEY.pem DOMAIN SELECTOR HEADER[,HEADER...]
# The signed message (DKIM-Signature first) goes to standard output.
import sys

import dkim

message = open(sys.argv[1], "rb").read()
key = open(sys.argv[2], "rb").read()
headers = [h.encode() for h in sys.argv[5].split(",")]
signature = dkim.sign(message, sys.argv[4].encode(), sys.argv[3].encode(), key, include_headers=headers)
sys.stdout.buffer.write(signature + message)
