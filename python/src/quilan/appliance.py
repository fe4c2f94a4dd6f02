"""The cache-appliance admin client: commands on one appliance, and the
runs over many at once on the library's worker threads.

The limits of the C API hold here too. The transport of single-host
commands, the TLS settings and the limits are process-wide (set them with
set_transport, set_tls and set_limits before commands run on other
threads); a failed single-host command raises the exception of its kind
(quilan.Error and its subclasses) with the code (``errno``, a
jv_api_error_t) and the appliance's text or the code's message. A run over
many hosts never raises for one host: each gets an Outcome."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Dict, Iterable, List, Optional, Sequence

from . import _quilan

_a = _quilan._appliance

__all__ = ["Appliance", "Outcome", "StatsOutcome", "set_limits", "set_tls", "set_transport",
           "show_multi", "stats_multi"]

_TRANSPORTS = {"http": 0, "https": 1}
_transport = "http"


def set_transport(transport: str) -> None:
    """The transport of every later single-host command: "http" (the
    default) or "https" (the appliance's certificate verified)."""
    global _transport
    if transport not in _TRANSPORTS:
        raise ValueError(f"unknown transport {transport!r} (http or https)")
    _a.set_transport(transport == "https")
    _transport = transport


def set_limits(*, deadline: Optional[float] = None, max_reply: Optional[int] = None) -> None:
    """Bounds of every later run: a deadline in seconds for a whole run, and
    the largest reply body in bytes (None: none)."""
    _a.set_limits(math.ceil(deadline * 1000) if deadline else 0, max_reply or 0)


def set_tls(*, ca_file: Optional[str] = None, ca_dir: Optional[str] = None,
            cert: Optional[str] = None, key: Optional[str] = None, verify: bool = True) -> None:
    """TLS settings of every later HTTPS run: the trusted CAs (none given:
    the system's), a client certificate and key, and whether the
    appliance's chain and name are verified."""
    _a.set_ca_certs(ca_file, ca_dir)
    _a.set_client_cert(cert, key)
    _a.set_server_verification(verify)


class Appliance:
    """One appliance: host, port and credentials. ``transport`` is the one
    its entry in a multi-host run uses; its single-host commands use the
    process-wide transport (set_transport), and refuse to run when the two
    differ."""

    def __init__(self, host: str, port: int = 80, *, user: Optional[str] = None,
                 password: Optional[str] = None, transport: str = "http") -> None:
        if transport not in _TRANSPORTS:
            raise ValueError(f"unknown transport {transport!r} (http or https)")
        self.host = host
        self.port = port
        self.user = user
        self.password = password
        self.transport = transport

    def __repr__(self) -> str:
        return f"Appliance({self.host!r}, {self.port})"

    def _who(self) -> tuple:
        if self.transport != _transport:
            raise ValueError(f"{self!r} asks for {self.transport}, single-host commands run over "
                             f"the process-wide {_transport} (quilan.appliance.set_transport)")
        return (self.host, self.port, self.user, self.password)

    def _description(self) -> Dict[str, Any]:
        return {"host": self.host, "port": self.port, "user": self.user,
                "password": self.password, "transport": _TRANSPORTS[self.transport]}

    # Configuration keys.
    def show(self, key: str) -> str:
        """The value of a configuration key."""
        return _a.show(*self._who(), key)

    def set(self, key: str, value: str) -> None:
        """Sets a configuration key."""
        _a.set(*self._who(), key, value)

    def clear(self, key: str) -> None:
        """Clears a configuration key."""
        _a.clear(*self._who(), key)

    def configure(self, config_data: str) -> None:
        """Sends a complete configuration command body unchanged."""
        _a.configure(*self._who(), config_data)

    def initialize(self, option: str) -> None:
        """Initialises the configuration ("factory" or "empty")."""
        _a.config_initialize(*self._who(), option)

    def clone(self) -> str:
        """The cloned configuration."""
        return _a.config_clone(*self._who())

    # Files.
    def copy_file(self, src: str, dst: str) -> None:
        """Copies the file src to dst."""
        _a.copy_file(*self._who(), src, dst)

    def rename_file(self, src: str, dst: str) -> None:
        """Renames the file src to dst."""
        _a.rename_file(*self._who(), src, dst)

    def remove_file(self, file: str) -> None:
        """Removes a file."""
        _a.remove_file(*self._who(), file)

    def read_file(self, file: str) -> str:
        """The content of a file."""
        return _a.read_file(*self._who(), file)

    # Software images.
    def download(self, url: str) -> None:
        """Has the appliance download a software image from url."""
        _a.download(*self._who(), url)

    def commit(self, file: str) -> None:
        """Commits a software image."""
        _a.commit(*self._who(), file)

    def images(self) -> List[str]:
        """The software image files, in the appliance's order."""
        return _a.list_images(*self._who())

    def remove_image(self, file: str) -> None:
        """Removes a software image."""
        _a.remove_image(*self._who(), file)

    def reboot(self) -> None:
        """Reboots the appliance."""
        _a.reboot(*self._who())

    # Streaming statistics.
    def stats_general(self, attributes: Sequence[str]) -> Dict[str, str]:
        """The general figures named, as name to value."""
        return _a.stats_general(*self._who(), list(attributes))

    def stats_server(self, attributes: Sequence[str], *, sort: Optional[str] = None,
                     limit: int = 0) -> List[Dict[str, str]]:
        """One table of figures per server, sorted by a figure, at most limit
        (0: all)."""
        return _a.stats_server(*self._who(), list(attributes), sort, limit)

    def stats_client(self, attributes: Sequence[str],
                     urls: Optional[Sequence[str]] = None) -> List[Dict[str, str]]:
        """One table of figures per client, those of the URLs given or all."""
        return _a.stats_client(*self._who(), list(attributes), list(urls or []))

    def stats(self, request: str) -> List[List[Dict[str, str]]]:
        """A complete statistics body sent unchanged: per result record, its
        tables."""
        return _a.stats(*self._who(), request)


@dataclass
class Outcome:
    """One host's part of show_multi: kind "passed" with the value, or the
    failure's kind and reason."""

    host: str
    port: int
    kind: str
    value: Optional[str]
    reason: Optional[str]

    @property
    def ok(self) -> bool:
        return self.kind == "passed"


@dataclass
class StatsOutcome:
    """One host's part of stats_multi: its kind, status text ("OK" or why
    not) and output (per result record, its tables), None after a failure."""

    host: str
    kind: str
    status: str
    output: Optional[List[List[Dict[str, str]]]]

    @property
    def ok(self) -> bool:
        return self.kind == "passed"


def show_multi(hosts: Iterable[Appliance], key: str, timeout: int = 10) -> List[Outcome]:
    """Reads a key on every host at once; one Outcome per host, in order.
    timeout is each host's budget in seconds."""
    found = _a.show_multi([h._description() for h in hosts], key, int(timeout))
    return [Outcome(**o) for o in found]


def stats_multi(hosts: Iterable[Appliance], request: str,
                timeout: int = 10) -> List[StatsOutcome]:
    """Sends a statistics body to every host at once; one StatsOutcome per
    host, in order."""
    found = _a.stats_multi([h._description() for h in hosts], request, int(timeout))
    return [StatsOutcome(**o) for o in found]
