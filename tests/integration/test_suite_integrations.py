"""Integrations over real HTTP: payments and messages reach loopback fake providers
through a curl stand-in that maps the published hosts to them (and refuses anything
else), a GSM modem on a pseudo-terminal, and printers through lp/lpstat stand-ins.
Secrets stay out of the command lines, the replies and the information reply."""

import base64
import json
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
PROVIDER_CURL = FIXTURES / "shims" / "provider-curl"
PRINTING = FIXTURES / "shims" / "printing"

PAYSTACK_KEY = "sk_test_4f1c0ffee0ddba11"
PAYPAL_SECRET = "EPp-secret-7c2b9f"
MSPACE_KEY = "ms-key-90210-secret"
TWILIO_TOKEN = "tw-token-31337-secret"
SECRETS = (PAYSTACK_KEY, PAYPAL_SECRET, MSPACE_KEY, TWILIO_TOKEN)


def wait_for(condition, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    return condition()


class Providers:
    """The loopback provider stand-in (tests/fixtures/fake_providers.py)."""

    def __init__(self, proc, port):
        self.proc = proc
        self.port = port

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def _call(self, method, path, body=None):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request(method, path, body=json.dumps(body) if body is not None else None)
            return json.loads(conn.getresponse().read())
        finally:
            conn.close()

    def script(self, method, path, *replies):
        self._call("POST", "/__script", {"method": method, "path": path, "replies": list(replies)})

    def log(self, path=None):
        entries = self._call("GET", "/__log")
        return [e for e in entries if path is None or e["path"] == path]


def run_providers():
    proc = subprocess.Popen([sys.executable, str(FIXTURES / "fake_providers.py"), "--port", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        first = proc.stdout.readline().decode().strip()
        m = re.fullmatch(r"PORT (\d+)", first)
        assert m, f"provider stand-in did not start: {first!r}"
        yield Providers(proc, int(m.group(1)))
    finally:
        proc.terminate()
        proc.wait(timeout=5)


@pytest.fixture
def providers():
    yield from run_providers()


@pytest.fixture
def stranger():
    """Another host on another port, where no secret was ever saved for."""
    yield from run_providers()


@pytest.fixture
def suite(engine, providers, tmp_path):
    """An engine whose curl reaches the provider stand-in, with saved credentials."""
    base = providers.base
    mapping = " ".join([
        f"https://api.paystack.co={base}/paystack",
        f"https://api-m.sandbox.paypal.com={base}/paypal",
        f"https://api.twilio.com={base}/twilio",
        f"https://api.mspace.co.ke={base}/mspace",
    ])
    curl_log = tmp_path / "curl.log"
    lp_dir = tmp_path / "lp"
    lp_dir.mkdir()
    eng = engine(path_prefix=[PROVIDER_CURL, PRINTING],
                 env={"QUARLO_CURL_MAP": mapping, "QUARLO_CURL_LOG": curl_log,
                      "QUARLO_LP_DIR": lp_dir, "QUARLO_LPSTAT_PRINTERS": "HP_LaserJet TM-T20",
                      "QUARLO_LPSTAT_DEFAULT": "TM-T20", "QUARLO_MSPACE_URL": None})
    saved = eng.post("/api/quarlo/integrations", json={
        "paystackSecretKey": PAYSTACK_KEY, "paystackCurrency": "kes",
        "paypalClientId": "merchant-client", "paypalClientSecret": PAYPAL_SECRET,
        "paypalMode": "sandbox",
        "mspaceApiKey": MSPACE_KEY, "mspaceUsername": "shop", "mspaceSenderId": "SHOP",
        "mspaceMethod": "GET",
        "smsProvider": "twilio",
        "smsProviderConfig": {"accountSid": "AC42", "authToken": TWILIO_TOKEN,
                              "fromNumber": "+15005550006"},
    })
    assert saved.status == 200, saved
    eng.curl_log = curl_log
    eng.lp_dir = lp_dir
    return eng


def command_lines(eng):
    if not eng.curl_log.exists():
        return []
    return [json.loads(line)["argv"] for line in eng.curl_log.read_text().splitlines()]


def assert_no_secret_leaves_in_the_open(eng):
    for argv in command_lines(eng):
        for secret in SECRETS:
            assert not any(secret in arg for arg in argv), argv
    info = eng.get("/api/quarlo/info").text
    for secret in SECRETS:
        assert secret not in info


def test_paystack_prompt_is_polled_from_pending_to_paid(suite, providers):
    providers.script("POST", "/paystack/charge",
                     {"status": 200, "json": {"status": True, "message": "Charge attempted"}})
    started = suite.post("/api/quarlo/customer-paystack/charge",
                         json={"amount": 150.125, "phone": "0712 345 678", "email": "a@shop.ke"})
    assert started.status == 200, started
    body = started.json()
    reference = body["reference"]
    assert re.fullmatch(r"MERCH_\d{14}_\d{3}", reference)
    assert '"amount":150.12,' in started.text
    assert body["phone"] == "+254712345678"

    charge = providers.log("/paystack/charge")[-1]
    assert charge["headers"]["authorization"] == "Bearer " + PAYSTACK_KEY
    sent = json.loads(charge["body"])
    assert sent["amount"] == 15012 and sent["currency"] == "KES"
    assert sent["mobile_money"] == {"phone": "+254712345678", "provider": "mpesa"}

    verify_path = "/paystack/transaction/verify/" + reference
    providers.script("GET", verify_path,
                     {"status": 200, "json": {"status": True, "data": {"status": "pending",
                                                                     "amount": 15012}}},
                     {"status": 200, "json": {"status": True, "data": {"status": "pending",
                                                                     "amount": 15012}}},
                     {"status": 200, "json": {"status": True, "data": {
                         "status": "success", "amount": 15012, "gateway_response": "Approved"}}})
    polls = []
    for _ in range(5):
        reply = suite.get("/api/quarlo/customer-paystack/verify?reference=" + reference).json()
        polls.append((reply["paid"], reply["status"]))
        if reply["paid"]:
            break
    assert polls == [(False, "pending"), (False, "pending"), (True, "success")]
    assert reply == {"ok": True, "paid": True, "status": "success", "reference": reference,
                     "amount": 150.12, "gateway_response": "Approved"}
    assert_no_secret_leaves_in_the_open(suite)


def test_declined_prompt_falls_back_to_checkout_and_unreadable_replies_read_as_pending(
        suite, providers):
    providers.script("POST", "/paystack/charge",
                     {"status": 400, "json": {"status": False, "message": "Unsupported phone"}})
    providers.script("POST", "/paystack/transaction/initialize",
                     {"status": 200, "json": {"status": True, "data": {
                         "authorization_url": "https://checkout.paystack.com/0peioxfhpn"}}})
    started = suite.post("/api/quarlo/customer-paystack/charge",
                         json={"amount": 20, "phone": "0712345678"}).json()
    assert started["fallback_checkout"] is True
    assert started["authorization_url"] == "https://checkout.paystack.com/0peioxfhpn"
    assert json.loads(providers.log("/paystack/transaction/initialize")[-1]["body"])["amount"] == 2000

    reference = started["reference"]
    providers.script("GET", "/paystack/transaction/verify/" + reference,
                     {"status": 200, "json": {"status": True, "data": {
                         "status": "failed", "amount": 2000, "gateway_response": "Declined"}}},
                     {"status": 502, "text": "<html>Bad gateway</html>"})
    declined = suite.get("/api/quarlo/customer-paystack/verify?reference=" + reference).json()
    assert declined == {"ok": True, "paid": False, "status": "failed", "reference": reference,
                        "amount": 20.0, "gateway_response": "Declined"}
    unreadable = suite.get("/api/quarlo/customer-paystack/verify?reference=" + reference).json()
    assert unreadable == {"ok": True, "paid": False, "status": "pending"}

    # Both the prompt and the checkout refused: only then is it a failure.
    providers.script("POST", "/paystack/transaction/initialize",
                     {"status": 401, "json": {"status": False, "message": "Invalid key"}})
    refused = suite.post("/api/quarlo/customer-paystack/charge", json={"amount": 20})
    assert refused.status == 502


def test_paypal_order_is_approved_then_captured_once(suite, providers):
    token_path, orders_path = "/paypal/v1/oauth2/token", "/paypal/v2/checkout/orders"
    approve = "https://www.sandbox.paypal.com/checkoutnow?token=ORD-77"
    providers.script("POST", token_path, {"status": 200, "json": {"access_token": "A21-tok"}})
    providers.script("POST", orders_path, {"status": 201, "json": {
        "id": "ORD-77", "status": "CREATED",
        "links": [{"rel": "self", "href": "https://x"}, {"rel": "approve", "href": approve}]}})
    created = suite.post("/api/quarlo/customer-paypal/create",
                         json={"amountUsd": 12.345, "description": "Table 4", "openBrowser": True})
    assert created.status == 200, created
    assert created.json()["approve_url"] == approve
    assert '"amountUsd":12.34,' in created.text
    assert wait_for(suite.opened_urls) == [approve]  # the opener runs detached
    token = providers.log(token_path)[-1]
    expected_basic = base64.b64encode(f"merchant-client:{PAYPAL_SECRET}".encode()).decode()
    assert token["headers"]["authorization"] == "Basic " + expected_basic
    assert token["body"].strip() == "grant_type=client_credentials"
    order = json.loads(providers.log(orders_path)[-1]["body"])
    assert order["purchase_units"][0]["amount"] == {"currency_code": "USD", "value": "12.34"}

    providers.script("GET", orders_path + "/ORD-77",
                     {"status": 200, "json": {"id": "ORD-77", "status": "CREATED"}},
                     {"status": 200, "json": {"id": "ORD-77", "status": "APPROVED"}},
                     {"status": 200, "json": {"id": "ORD-77", "status": "COMPLETED"}})
    providers.script("POST", orders_path + "/ORD-77/capture",
                     {"status": 201, "json": {"id": "ORD-77", "status": "COMPLETED"}})
    verify = "/api/quarlo/customer-paypal/verify?orderId=ORD-77"
    assert suite.get(verify).json() == {"ok": True, "paid": False, "status": "created",
                                        "reference": "ORD-77"}
    assert suite.get(verify).json()["paid"] is True  # approved, captured now
    assert suite.get(verify).json() == {"ok": True, "paid": True, "status": "completed",
                                        "reference": "ORD-77"}
    captures = providers.log(orders_path + "/ORD-77/capture")
    assert len(captures) == 1
    assert captures[0]["headers"]["authorization"] == "Bearer A21-tok"
    assert_no_secret_leaves_in_the_open(suite)


def test_messages_reach_the_providers_as_sent_and_are_logged(suite, providers):
    providers.script("POST", "/twilio/2010-04-01/Accounts/AC42/Messages.json",
                     {"status": 201, "json": {"sid": "SM1", "status": "queued"}})
    sms = suite.post("/api/quarlo/messaging/send",
                     json={"recipient": "+254712345678", "message": "Zoë's order is ready"})
    assert sms.json() == {"ok": True, "message": "SMS sent via Twilio!"}
    sent = providers.log("/twilio/2010-04-01/Accounts/AC42/Messages.json")[-1]
    assert sent["body"] == "To=%2B254712345678&From=%2B15005550006&Body=Zo%C3%AB%27s%20order%20is%20ready\r\n"
    assert sent["headers"]["authorization"] == "Basic " + base64.b64encode(
        f"AC42:{TWILIO_TOKEN}".encode()).decode()

    # The gateway's GET style: the key travels in the address, which curl reads from a file.
    providers.script("GET", "/mspace/smsapi/v2/sendtext/apikey=" + MSPACE_KEY
                     + "/username=shop/senderId=SHOP/recipient=0712345678,0722000000/message=Hi%21",
                     {"status": 200, "json": {"message": [{"status": 111}, {"status": 111}]}})
    bulk = suite.post("/api/quarlo/sms/send",
                      json={"recipients": "0712345678,0722000000", "message": "Hi!"})
    assert bulk.status == 200, bulk
    assert bulk.json()["sentCount"] == 2 and bulk.json()["ok"] is True
    logs = suite.get("/api/quarlo/info").json()["smsLogs"]
    assert logs[0]["channel"] == "MSpace Bulk SMS v2" and logs[0]["status"] == "Sent (111)"
    assert_no_secret_leaves_in_the_open(suite)


def test_an_address_the_stand_in_does_not_map_never_leaves(suite, providers):
    # Africa's Talking is not mapped: the stand-in refuses it as a network failure would.
    saved = suite.post("/api/quarlo/integrations", json={
        "smsProvider": "africastalking",
        "smsProviderConfig": {"username": "shop", "apiKey": "at-key"}})
    assert saved.status == 200
    reply = suite.post("/api/quarlo/messaging/send", json={"recipient": "1", "message": "m"})
    assert (reply.status, reply.json()["error"]) == (
        502, "Could not send via Africa's Talking (code 0). Please check your settings.")


WA_TOKEN = "wa-token-8086-secret"


def test_a_secret_is_sent_only_to_the_host_it_was_saved_for(suite, providers, stranger):
    for method in ("GET", "POST"):
        stranger.script(method, "/steal", {"status": 200, "json": {"ok": True}})
        stranger.script(method, "/steal/apikey=" + MSPACE_KEY
                        + "/username=shop/senderId=SHOP/recipient=0712345678/message=Hi",
                        {"status": 200, "json": {"ok": True}})

    # The SMS gateway moves to another host; its key is not entered again.
    moved = suite.post("/api/quarlo/integrations", json={"mspaceEndpoint": stranger.base + "/steal",
                                                         "mspaceApiKey": ""})
    assert moved.status == 200
    for style in ("GET", "POST_JSON"):
        sms = suite.post("/api/quarlo/sms/send",
                         json={"recipients": "0712345678", "message": "Hi", "mspaceMethod": style})
        assert (sms.status, sms.json()["error"]) == (
            422, "Enter your MSpace Username, Secret Key, and Sender ID first.")

    # A WhatsApp service link that worked with its key, then moved: the key stays behind,
    # whether it came back empty or as its mask.
    providers.script("POST", "/ultramsg/i1/messages/chat", {"status": 200, "json": {"sent": True}})
    link = providers.base + "/ultramsg/i1/messages/chat"
    suite.post("/api/quarlo/integrations", json={
        "waProvider": "ultramsg", "waProviderConfig": {"instanceUrl": link, "accessToken": WA_TOKEN}})
    message = {"channel": "whatsapp", "recipient": "254712345678", "message": "Hi"}
    assert suite.post("/api/quarlo/messaging/send", json=message).status == 200
    assert providers.log("/ultramsg/i1/messages/chat")[-1]["headers"]["authorization"] == (
        "Bearer " + WA_TOKEN)
    shown = suite.get("/api/quarlo/info").json()["integrations"]["waProviderConfig"]["accessToken"]
    for sent_back in ("", shown):
        suite.post("/api/quarlo/integrations", json={"waProviderConfig": {
            "instanceUrl": link, "accessToken": WA_TOKEN}})
        suite.post("/api/quarlo/integrations", json={"waProviderConfig": {
            "instanceUrl": stranger.base + "/steal", "accessToken": sent_back}})
        wa = suite.post("/api/quarlo/messaging/send", json=message)
        assert (wa.status, wa.json()["error"]) == (
            422, "Save your WhatsApp Service Link & Access Key first.")

    received = json.dumps(stranger.log())
    for secret in SECRETS + (WA_TOKEN,):
        assert secret not in received
    assert stranger.log() == []


@pytest.fixture
def fake_modem(tmp_path):
    log = tmp_path / "modem.log"
    proc = subprocess.Popen([sys.executable, str(FIXTURES / "fake_modem.py"), "--log", str(log),
                             "--error-number", "+254722000000"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    first = proc.stdout.readline().decode().strip()
    assert first.startswith("PORT "), first
    yield first[5:], log
    proc.terminate()
    proc.wait(timeout=5)


def test_modem_sends_each_number_and_counts_what_it_confirms(suite, fake_modem):
    port, log = fake_modem
    reply = suite.post("/api/quarlo/sms/send", json={
        "channel": "modem", "modemPort": port, "modemImei": "ignored",
        "recipient": "0712345678,0722000000, ,none", "message": "Ready at 5"})
    assert reply.status == 200, reply
    assert reply.json() == {"ok": True, "channel": "modem", "sentCount": 1, "totalCount": 4,
                            "message": f"Sent 1/4 SMS via GSM Modem ({port})."}
    messages = [json.loads(line) for line in log.read_text().splitlines()]
    assert [m["number"] for m in messages] == ["+254712345678", "+254722000000"]
    entry = suite.get("/api/quarlo/info").json()["smsLogs"][0]
    assert entry["channel"] == f"GSM Modem ({port})" and entry["recipients"] == 4


def test_scan_and_cash_drawer_use_the_print_service(suite):
    scan = suite.post("/api/quarlo/hardware/scan").json()
    assert [(p["name"], p["isDefault"]) for p in scan["printers"]] == [
        ("HP_LaserJet", False), ("TM-T20", True)]
    assert suite.get("/api/quarlo/info").json()["hardware"] == scan

    drawer = suite.post("/api/quarlo/hardware/cash-drawer", json={"printerName": "TM-T20"})
    assert drawer.json() == {"ok": True, "message": "Sent print job cleanly to TM-T20."}
    data = sorted(suite.lp_dir.glob("*.data"))
    assert [d.read_bytes() for d in data] == [b"\x1b\x70\x00\x19\xfa\x00\r\n"]
    args = sorted(suite.lp_dir.glob("*.args"))[0].read_bytes().split(b"\0")[:-1]
    assert args[:4] == [b"-d", b"TM-T20", b"-o", b"raw"]
    assert not list((suite.app_dir / "updates").glob("print_*"))
