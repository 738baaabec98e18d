"""zav: an event bus, a peer-to-peer mesh node and services on that mesh, in
one native library. Everything public lives in the compiled core ``_zav`` and
is re-exported here."""

from . import _zav
from ._zav import *  # noqa: F401,F403
# Imported by name, so that type checkers see the same exports as the module.
from ._zav import __all__ as __all__, __version__ as __version__
