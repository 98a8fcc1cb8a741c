#!/usr/bin/env python3
"""The desktop's https handler in the sign-in tests: it plays the user's browser.

    fake_browser.py <dir> <url>

Appends the URL it was given to <dir>/opened (one per line). Then, when <dir>/plan.json exists,
takes it (renamed to plan.used, so a later launch only records) and plays the plan:

    {"service": "http://127.0.0.1:<fake port>",   # for Google: where the consent is given
     "requests": ["/favicon.ico", "/?code={code}&state={state}"]}

Each request is sent as one raw GET to the loopback address named in the URL (`redirect_uri` for
Google, `return_target` for the Apple page of the fake service); the answer is appended to
<dir>/pages, one line "<target> <answer bytes as JSON text>". Placeholders: {state} and {ticket}
are the URL's own parameters (percent-encoded again); {code} is a code the fake service grants
for the URL's `code_challenge` and `redirect_uri`, so that the exchange checks PKCE for real.
"""
import json
import os
import socket
import sys
import urllib.parse
import urllib.request


def grant_code(service, params):
    body = json.dumps({
        "code_challenge": params.get("code_challenge", ""),
        "code_challenge_method": params.get("code_challenge_method", ""),
        "redirect_uri": params.get("redirect_uri", ""),
    }).encode()
    req = urllib.request.Request(service + "/test/google/authorize", data=body,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as answer:
        return json.load(answer)["data"]["code"]


def get(port, target):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (target, port)).encode())
        chunks = []
        while True:
            data = s.recv(65536)
            if not data:
                break
            chunks.append(data)
    return b"".join(chunks)


def main():
    folder, url = sys.argv[1], sys.argv[2]
    with open(os.path.join(folder, "opened"), "a") as f:
        f.write(url + "\n")
    plan_path = os.path.join(folder, "plan.json")
    try:
        os.rename(plan_path, os.path.join(folder, "plan.used"))
    except FileNotFoundError:
        return
    with open(os.path.join(folder, "plan.used")) as f:
        plan = json.load(f)
    params = {k: v[-1] for k, v in urllib.parse.parse_qs(urllib.parse.urlsplit(url).query).items()}
    back = params.get("redirect_uri") or params.get("return_target")
    port = urllib.parse.urlsplit(back).port
    quote = lambda v: urllib.parse.quote(v, safe="")
    values = {"state": quote(params.get("state", "")), "ticket": quote(params.get("ticket", ""))}
    for target in plan["requests"]:
        if "{code}" in target and "code" not in values:
            values["code"] = quote(grant_code(plan["service"], params))
        for name, value in values.items():
            target = target.replace("{" + name + "}", value)
        answer = get(port, target)
        with open(os.path.join(folder, "pages"), "a") as f:
            f.write(target + " " + json.dumps(answer.decode("utf-8", "replace"), ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
