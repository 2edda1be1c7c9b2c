"""The stand-in cloud: key set, token minting, server registry and test controls."""
