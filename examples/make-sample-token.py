#!/usr/bin/env python3
"""Writes examples/sample-token.xml: a provisioning service's response that
carries one event-based XEL token, its secret encrypted under the activation
code given below (PBKDF2-HMAC-SHA1 key, AES-128-CBC), as `xelctl token add`
takes it.

The secret is the RFC 4226 test key "12345678901234567890", so the codes the
token gives can be checked with
    xelctl otp --secret MTIzNDU2Nzg5MDEyMzQ1Njc4OTA= --counter N
Needs python3 and the openssl command; salt and IV are fixed so the file is
the same on every run."""

import base64
import hashlib
import hmac
import pathlib
import subprocess

ACTIVATION_CODE = "4721-9034-5518"
SECRET = b"12345678901234567890"
SALT = bytes.fromhex("5a17c0ffee4d1e55")
IV = bytes.fromhex("00112233445566778899aabbccddeeff")
ITERATIONS = 1000
COUNTER = 0
SERVER_TIME = 1796083200  # 2026-12-01T00:00:00Z

key = hashlib.pbkdf2_hmac("sha1", ACTIVATION_CODE.encode(), SALT, ITERATIONS, 32)[:16]
cipher = subprocess.run(
    ["openssl", "enc", "-aes-128-cbc", "-K", key.hex(), "-iv", IV.hex()],
    input=SECRET, capture_output=True, check=True).stdout
digest = hmac.new(SECRET, COUNTER.to_bytes(4, "big"), hashlib.sha1).digest()
b64 = lambda data: base64.b64encode(data).decode()

xml = f"""<?xml version="1.0" encoding="UTF-8"?>
<GetSharedSecretResponse xmlns="http://service.example-xel.test/xels" Version="2.0" RequestId="sample">
  <ReasonCode>0000</ReasonCode>
  <UTCTimestamp>{SERVER_TIME}</UTCTimestamp>
  <EncryptionAlgorithm>PBE-AES128-CBC</EncryptionAlgorithm>
  <PBESalt>{b64(SALT)}</PBESalt>
  <IV>{b64(IV)}</IV>
  <PBEIterationCount>{ITERATIONS}</PBEIterationCount>
  <Secret type="HOTP" Id="XEL-SAMPLE-0001">
    <Issuer>Example Bank</Issuer>
    <Usage otp="TRUE">
      <AI type="HMAC-SHA1-TRUNC-6DIGITS"/>
      <Counter>{COUNTER}</Counter>
      <EventStep>1</EventStep>
      <EventWeight>0</EventWeight>
      <TimeStep>30</TimeStep>
      <Time>0</Time>
      <TimeWeight>0</TimeWeight>
      <Type>XEL</Type>
    </Usage>
    <FriendlyName>Sample token</FriendlyName>
    <Data>
      <Cipher>{b64(cipher)}</Cipher>
      <Digest algorithm="HMAC-SHA1">{b64(digest)}</Digest>
    </Data>
    <Expiry>2031-12-31T23:59:59Z</Expiry>
  </Secret>
</GetSharedSecretResponse>
"""
out = pathlib.Path(__file__).with_name("sample-token.xml")
out.write_text(xml)
print(f"wrote {out} (activation code {ACTIVATION_CODE})")
