#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/ from the codec's worked
examples and from planted profile texts. Run from anywhere; the files are
committed, so rerun only when the examples change."""
import base64
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def header(n, marker=b"L"):
    order = "<" if marker == b"L" else ">"
    return b"CS0" + marker + struct.pack(order + "i", n)


ITEMS = {
    "abc": b"abc",
    "mixed_nine": bytes([0, 0, 0, 0, 0, 0xFF, 0xFF, 0x78, 0x79]),
    "single_ff": b"\xff",
    "three_41": b"AAA",
    "four_61": b"aaaa",
    "run_255": b"A" * 255,
    "run_256": b"A" * 256,
    "run_300": b"A" * 300,
    "ff_256": b"\xff" * 256,
    "ff_alternating": b"\xff\x01" * 40,
    "ff_run_at_end": b"A" * 300 + b"\xff\xff",
    "empty": b"",
    "hundred": bytes((i * 37 + 11) & 255 for i in range(100)),
    "text": b"the session item of the default host\n" * 4,
}

CONTAINERS = {
    "abc": header(3) + b"abc",
    "mixed_nine": header(9) + bytes([0xFF, 0xFF, 0, 5, 0xFF, 0xFF, 0xFF, 2,
                                     0x78, 0x79]),
    "single_ff": header(1) + b"\xff\xff\xff\x01",
    "run_300": header(300) + b"\xff\xffA\xff\xff\xffA\x2d",
    "ff_256": header(256) + b"\xff" * 7 + b"\x01",
    "empty": header(0),
    "big_endian_three": header(3, b"B"),
    "big_endian_run": header(300, b"B") + b"\xff\xffA\xff\xff\xffA\x2d",
    "lone_ff_end": header(2) + b"A\xff",
    "ff_ff_end": header(3) + b"\xff\xffA",
    "ff_then_41": header(2) + b"\xffA",
    "count_zero": header(1) + b"A\xff\xffB\x00",
    "short_body": header(5) + b"a\xff\xffb\x02",
    "one_over": header(2) + b"ABC",
    "record_over": header(3) + b"\xff\xffA\x04",
    "seven_bytes": header(0)[:7],
    "bad_magic": b"CS1L" + b"\x00" * 4,
    "bad_marker": b"CS0l" + b"\x00" * 4,
    "negative": header(-1),
}

CERTIFICATE = (
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBhDCCASugAwIBAgIUKyxCHhzdMuQt5Xuk9BE2vVqebfgwCgYIKoZIzj0EAwIw\n"
    "GDEWMBQGA1UEAwwNemFyaWRlcmUgdGVzdDAeFw0yNjEyMjIxODM1MDVaFw0zNjEy\n"
    "MTkxODM1MDVaMBgxFjAUBgNVBAMMDXphcmlkZXJlIHRlc3QwWTATBgcqhkjOPQIB\n"
    "BggqhkjOPQMBBwNCAAS5Ut0p1qS7usRMQHqdSa3TBuA9JyVfKBhcJyZosr+Kkbwf\n"
    "2wfiNt1sOmOVesq+b12ls3ak0015D5cj/Oh0khdZo1MwUTAdBgNVHQ4EFgQU5rXq\n"
    "ihd4lw+7lfcFLyCmbcSpGn0wHwYDVR0jBBgwFoAU5rXqihd4lw+7lfcFLyCmbcSp\n"
    "Gn0wDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNHADBEAiB1dA+8TnZOkNTU\n"
    "8QkFfYsx6g+vwRXj5/FdEJpKGyobyQIgHQr3nypsNNPn/WkllPf5SDt4MpCZhNEo\n"
    "GMeTLJ4YVlE=\n"
    "-----END CERTIFICATE-----\n")

TEXTS = {
    "container": b"Q1MwTAMAAABhYmM=",
    "blanks_crlf": b"Q1Mw TA\r\nMAAA BhYmM=",
    "abc": b"YWJj",
    "pads": b"AA==",
    "hyphen": b"QU-JD",
    "pad_middle": b"QQ==QUJD",
    "pad_trailing_group": b"QUJDRA=",
    "too_many_pads": b"====",
    "certificate": CERTIFICATE.encode(),
    "x509": b"-----BEGIN X509 CERTIFICATE-----\nQUJD\n"
            b"-----END X509 CERTIFICATE-----\n",
    "rsa_key": b"-----BEGIN RSA PRIVATE KEY-----\r\nQUJD\r\n"
               b"-----END RSA PRIVATE KEY-----\r\n",
    "public_key": b"-----BEGIN PUBLIC KEY-----\nQUJD\n"
                  b"-----END PUBLIC KEY-----\n",
    "extra_hyphens": b"-------BEGIN CERTIFICATE-----QUJD",
    "cut_line": b"QUJD-----END CERTIF",
    "encrypted_key": b"-----BEGIN RSA PRIVATE KEY-----\n"
                     b"Proc-Type: 4,ENCRYPTED\n\nQUJD\n"
                     b"-----END RSA PRIVATE KEY-----\n",
    "refused_star": b"QUJD*",
    "refused_tab": b"QU\tJD",
    "refused_high": b"QUJD\x80",
    "hundred": base64.b64encode(ITEMS["hundred"]),
    "empty": b"",
}


# A profile seed: what to do (0 put, 2 remove), which section, key and value
# (a high bit picks the name from the text's own lines, see fuzz_profile.cc),
# then the text.
def edit(op, section, key, value, text):
    return bytes([op, section, key, value]) + text


TIDY = (b"[svc]\r\nlinkcount=1\r\nitem_length=16\r\n"
        b"item=Q1MwTAMAAABhYmM=\r\n")

PROFILES = {
    "tidy_replace": edit(0, 0x81, 0x82, 2, TIDY),
    "tidy_new_key": edit(0, 0x81, 0x07, 0, TIDY),
    "tidy_new_section": edit(0, 0x04, 0x00, 0, TIDY),
    "tidy_remove": edit(2, 0x81, 0x81, 0, TIDY),
    "blank_before_nul_in_key": edit(
        0, 0x81, 0x82, 2,
        b"[svc]\r\nlinkcount=1\r\nitem_length=16\r\n"
        b"item \0=Q1MwTAMAAABhYmM=\r\n"),
    "blank_before_nul_in_header": edit(
        0, 0x81, 0x81, 11, b"[svc \0]\r\nlinkcount=1\r\nitem_length=16\r\n"),
    "blank_before_nul_in_value": edit(0, 0x81, 0x81, 0,
                                      b"[svc]\r\nk=1 \0x\r\nj=2\r\n"),
    "messy": edit(0, 0x82, 0x83, 3,
                  b"top = 1\n;lead comment\n\n[A]\n; comment in A\n"
                  b"k = v\n\n\n  # hash  \nnoeq\n[s]tail\r[t\r\n"
                  b"\x1ak\x1a=\x1a1\x1a\r\n[B]\nx\t=\t1\t\n"),
    "nameless_headers": edit(0, 0x80, 0x80, 0,
                             b"a=1\r\n[]\r\nb=2\r\n[ ]\r\nc=3\r\n"),
    "empty_names": edit(2, 0x81, 0x80, 0,
                        b"[s]\r\n=a\r\n\0x=b\r\n\0junk\r\n=c\r\nk=1\r\n"
                        b"[t]\r\n=d\r\n=e\r\n"),
    "duplicates": edit(0, 0x81, 0x80, 0,
                       b"[s]\r\nk=1\r\nk=2\r\n[s]\r\nk=3\r\nj=4\r\n"
                       b"[S]\r\nm=5\r\n"),
    "byte_order_mark": edit(0, 0x81, 0x80, 10,
                            b"\xef\xbb\xbf[svc]\r\nk=v\r\n"),
    "empty": edit(0, 0, 0, 0, b""),
}


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


write("unpack", CONTAINERS)
write("decode", TEXTS)
write("round_trip", ITEMS)
write("profile", PROFILES)
