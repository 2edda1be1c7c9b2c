"""The cloud API routes that servers call."""
from .web import Response


def install(router, state, keys):
    @router.route("GET", "/v1/keys/jwks.json")
    def key_set(req):
        return Response(200, keys.jwks())
