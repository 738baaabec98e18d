"""zav: an event bus, a peer-to-peer mesh node and services on that mesh, in
one native library. Everything public lives in the compiled core ``_zav`` and
is re-exported here."""

from . import _zav
from ._zav import *  # noqa: F401,F403

__all__ = list(_zav.__all__)
__version__ = _zav.__version__
