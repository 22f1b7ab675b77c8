#!/usr/bin/env python3
"""Signs requests with botocore's own signer at a fixed clock, for tests that
check Morvane's signatures against it.

    python3 reference_signer.py CASES.json

CASES.json: [{"kind": "header" | "presign", "method", "url", "headers": {...},
              "body": "text", "access_key", "secret_key", "session_token"?,
              "region", "service", "expires"?, "timestamp": "YYYYMMDDTHHMMSSZ"}]
Prints one JSON list: per case {"headers": {...}} (header kind) or {"url"}.
"""
import datetime
import json
import sys
from unittest import mock

from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth, SigV4Auth, SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def sign(case):
    credentials = Credentials(case["access_key"], case["secret_key"], case.get("session_token"))
    request = AWSRequest(method=case["method"], url=case["url"], headers=case.get("headers", {}),
                         data=case.get("body", "").encode())
    s3 = case["service"] == "s3"
    if case["kind"] == "header":
        signer = (S3SigV4Auth if s3 else SigV4Auth)(credentials, case["service"], case["region"])
    else:
        signer = (S3SigV4QueryAuth if s3 else SigV4QueryAuth)(credentials, case["service"], case["region"],
                                                              expires=case["expires"])
    at = datetime.datetime.strptime(case["timestamp"], "%Y%m%dT%H%M%SZ")
    with mock.patch("botocore.auth.datetime") as clock:
        clock.datetime.utcnow.return_value = at
        clock.datetime.strptime = datetime.datetime.strptime
        # Later botocore reads the clock through this helper.
        with mock.patch("botocore.auth.get_current_datetime", create=True, return_value=at):
            signer.add_auth(request)
    if case["kind"] == "header":
        return {"headers": dict(request.headers.items())}
    return {"url": request.url}


cases = json.load(open(sys.argv[1]))
print(json.dumps([sign(case) for case in cases]))
