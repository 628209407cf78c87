#!/usr/bin/python3
"""Stand-in for a UPnP Internet gateway device on loopback, written from the UPnP IGD contract.

Answers SSDP searches (unicast, on its own UDP port), serves a device description and a service
description, and answers SOAP calls of WANIPConnection: GetExternalIPAddress, GetSpecificPortMappingEntry,
AddPortMapping, DeletePortMapping, QueryStateVariable. Prints "<ssdp port> <http port>" on its first line
and appends one JSON line per received search or call to the log file. Ends when standard input closes.
"""
import argparse
import json
import socket
import sys
import threading
import xml.etree.ElementTree as ElementTree
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"
CONTROL_NS = "urn:schemas-upnp-org:control-1-0"
ENVELOPE_NS = "http://schemas.xmlsoap.org/soap/envelope/"

parser = argparse.ArgumentParser()
parser.add_argument("--log", required=True)
parser.add_argument("--external", default="203.0.113.7")
parser.add_argument("--fault", action="append", default=[], help="Action:code, answered once, in order")
parser.add_argument("--mapping", type=int, action="append", default=[], help="external port mapped at start")
parser.add_argument("--relative", action="store_true", help="relative URLs and a URLBase in the description")
parser.add_argument("--huge", action="store_true", help="a description larger than any client buffer")
args = parser.parse_args()

lock = threading.Lock()
faults = [f.split(":") for f in args.fault]
mappings = {("", port, "UDP"): {"client": "192.0.2.9", "port": port, "description": "older", "enabled": "1"}
            for port in args.mapping}
log_file = open(args.log, "a", encoding="utf-8")


def log(entry):
    with lock:
        log_file.write(json.dumps(entry) + "\n")
        log_file.flush()


def description(http_port):
    base = "http://127.0.0.1:%d" % http_port
    if args.relative:
        url_base = "<URLBase>%s/</URLBase>" % base
        control, scpd = "ctl/IPConn", "/WANIPCn.xml"
    else:
        url_base = ""
        control, scpd = base + "/ctl/IPConn", base + "/WANIPCn.xml"
    padding = "<!-- %s -->" % ("x" * 20000) if args.huge else ""
    return f"""<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>{url_base}{padding}
<device>
 <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
 <friendlyName>Stand-in router</friendlyName>
 <UDN>uuid:igd-0000</UDN>
 <serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>
  <controlURL>/ctl/L3F</controlURL><SCPDURL>/L3F.xml</SCPDURL></service></serviceList>
 <deviceList>
  <device>
   <deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
   <UDN>uuid:wan-0001</UDN>
   <serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
    <controlURL>/ctl/CmnIfCfg</controlURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>
   <deviceList>
    <device>
     <deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
     <manufacturer>Vey Labs</manufacturer>
     <modelName>StandIn Gateway</modelName>
     <modelNumber>1.0</modelNumber>
     <UDN>uuid:wanconn-0002</UDN>
     <serviceList>
      <service>
       <serviceType>{SERVICE}</serviceType>
       <serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
       <controlURL>{control}</controlURL>
       <eventSubURL>/evt/IPConn</eventSubURL>
       <SCPDURL>{scpd}</SCPDURL>
      </service>
     </serviceList>
    </device>
   </deviceList>
  </device>
 </deviceList>
</device>
</root>
"""


SCPD = """<?xml version="1.0"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<actionList><action><name>GetExternalIPAddress</name></action></actionList></scpd>
"""


def envelope(inner):
    return ('<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="%s" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>%s</s:Body></s:Envelope>\r\n'
            % (ENVELOPE_NS, inner))


def response(action, values):
    fields = "".join("<%s>%s</%s>" % (k, v, k) for k, v in values)
    return envelope('<u:%sResponse xmlns:u="%s">%s</u:%sResponse>' % (action, SERVICE, fields, action))


def fault(code, text):
    return envelope('<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
                    '<UPnPError xmlns="%s"><errorCode>%d</errorCode><errorDescription>%s</errorDescription>'
                    '</UPnPError></detail></s:Fault>' % (CONTROL_NS, code, text))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *unused):
        pass

    def reply(self, code, body, content_type="text/xml; charset=\"utf-8\""):
        data = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def do_GET(self):
        log({"kind": "get", "path": self.path})
        if self.path == "/rootDesc.xml":
            self.reply(200, description(self.server.server_address[1]))
        elif self.path == "/WANIPCn.xml":
            self.reply(200, SCPD)
        else:
            self.reply(404, "not here", "text/plain")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        soap_action = self.headers.get("SOAPAction", "")
        action = soap_action.strip('"').split("#")[-1]
        arguments = {}
        try:
            root = ElementTree.fromstring(body)
            call = root.find("{%s}Body" % ENVELOPE_NS)[0]
            arguments = {child.tag: (child.text or "") for child in call}
        except (ElementTree.ParseError, TypeError, IndexError):
            self.reply(500, fault(402, "Invalid Args"))
            return
        log({"kind": "soap", "path": self.path, "action": action, "soapAction": soap_action,
             "contentType": self.headers.get("Content-Type", ""), "args": arguments})
        if self.path != "/ctl/IPConn":
            self.reply(404, "not here", "text/plain")
            return
        with lock:
            if faults and faults[0][0] == action:
                code = int(faults.pop(0)[1])
                self.reply(500, fault(code, "Stand-in fault"))
                return
        key = (arguments.get("NewRemoteHost", ""), int(arguments.get("NewExternalPort", "0") or 0),
               arguments.get("NewProtocol", ""))
        if action == "GetExternalIPAddress":
            self.reply(200, response(action, [("NewExternalIPAddress", args.external)]))
        elif action == "GetSpecificPortMappingEntry":
            with lock:
                entry = mappings.get(key)
            if entry is None:
                self.reply(500, fault(714, "NoSuchEntryInArray"))
            else:
                self.reply(200, response(action, [
                    ("NewInternalPort", entry["port"]), ("NewInternalClient", entry["client"]),
                    ("NewEnabled", entry["enabled"]), ("NewPortMappingDescription", entry["description"]),
                    ("NewLeaseDuration", 0)]))
        elif action == "AddPortMapping":
            with lock:
                mappings[key] = {"client": arguments.get("NewInternalClient", ""),
                                 "port": arguments.get("NewInternalPort", ""),
                                 "description": arguments.get("NewPortMappingDescription", ""),
                                 "enabled": arguments.get("NewEnabled", "")}
            self.reply(200, response(action, []))
        elif action == "DeletePortMapping":
            with lock:
                found = mappings.pop(key, None)
            if found is None:
                self.reply(500, fault(714, "NoSuchEntryInArray"))
            else:
                self.reply(200, response(action, []))
        elif action == "QueryStateVariable":
            self.reply(200, envelope('<u:QueryStateVariableResponse xmlns:u="%s"><return>%s</return>'
                                     '</u:QueryStateVariableResponse>' % (CONTROL_NS, "Connected")))
        else:
            self.reply(500, fault(401, "Invalid Action"))


def ssdp_loop(udp, http_port):
    while True:
        try:
            data, peer = udp.recvfrom(2048)
        except OSError:
            return
        text = data.decode("latin-1")
        log({"kind": "search", "text": text})
        if not text.startswith("M-SEARCH") or "ssdp:discover" not in text:
            continue
        answer = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
                  "ST: urn:schemas-upnp-org:device:WANConnectionDevice:1\r\n"
                  "USN: uuid:wanconn-0002::urn:schemas-upnp-org:device:WANConnectionDevice:1\r\nEXT:\r\n"
                  "SERVER: Linux/5 UPnP/1.0 StandIn/1.0\r\n"
                  "LOCATION: http://127.0.0.1:%d/rootDesc.xml\r\n\r\n" % http_port)
        udp.sendto(answer.encode(), peer)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    http_port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=ssdp_loop, args=(udp, http_port), daemon=True).start()
    print("%d %d" % (udp.getsockname()[1], http_port), flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
