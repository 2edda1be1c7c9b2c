"""Command line and start-up of the stand-in cloud."""
import argparse
import sys

from . import admin, cloud, dashboard_page, relay as relay_module, webapp
from .certs import Authority
from .keys import Keys
from .state import State
from .web import Journal, Router, serve

# The issuer the server expects of cloud tokens unless its configuration names another.
DEFAULT_ISSUER = "https://api.orvo.app"


def main(argv):
    parser = argparse.ArgumentParser(prog="standin-cloud", description="A stand-in for the maker's cloud.")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0 picks a free one)")
    parser.add_argument("--state", required=True, help="folder that keeps keys, servers and grants")
    parser.add_argument("--issuer", default=DEFAULT_ISSUER, help="issuer (iss) of the tokens it mints")
    parser.add_argument("--zone", "--direct-zone", dest="direct_zone", default="standin.test",
                        help="direct zone given to servers")
    parser.add_argument("--app-url", default="",
                        help="web app of the claim approve URLs (default: the stand-in's own pages)")
    parser.add_argument("--relay-port", type=int, default=None,
                        help="serve the relay's TLS endpoint on this port of 127.0.0.1 (0 picks one)")
    parser.add_argument("--relay-public-port", type=int, default=0,
                        help="port whose connections the relay pipes to connected servers (0 picks one)")
    parser.add_argument("--relay-token-ttl", type=int, default=900, help="lifetime of relay tokens in seconds")
    settings = parser.parse_args(argv)

    state = State(settings.state)
    keys = Keys(state)
    journal = Journal()
    router = Router()
    authority = Authority(settings.state)
    relay = None
    if settings.relay_port is not None:
        relay = relay_module.Relay(state, authority, settings)
        relay.start(settings.relay_port, settings.relay_public_port)
        relay_module.install(router, relay)
    cloud.install(router, state, keys, settings, authority, relay)
    admin.install(router, state, keys, journal, settings)
    webapp.install(router, state, admin.new_claim_code)
    dashboard_page.install(router)

    server = serve(settings.port, router, journal)
    if not settings.app_url:
        settings.app_url = f"http://127.0.0.1:{server.server_address[1]}"
    print(f"standin-cloud listening on http://127.0.0.1:{server.server_address[1]}", flush=True)
    if relay is not None:
        # For people: tests read the ports from /__admin/relay and may stop reading output.
        try:
            print(f"standin-cloud relay on localhost:{relay.ports[0]}, public port {relay.ports[1]}",
                  file=sys.stderr, flush=True)
        except OSError:
            pass
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
