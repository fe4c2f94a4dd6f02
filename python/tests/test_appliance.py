"""quilan.appliance against quilan-serve's appliance servlet: commands on
one appliance, and a run over several with one silent."""

import time

import pytest

import quilan
from quilan import appliance
from conftest import ADMIN, ADMIN_PASSWORD, READER, READER_PASSWORD, closed_port


@pytest.fixture
def box(serve):
    return appliance.Appliance("127.0.0.1", serve.ports["http"], user=ADMIN,
                               password=ADMIN_PASSWORD)


def test_configuration_keys(box):
    assert box.show("system.hostname") == "quilan-cache"
    box.set("py.key", "a < b & c")
    assert box.show("py.key") == "a < b & c"
    box.clear("py.key")


def test_files_and_images(box):
    box.download("http://images.example/VIRNO-2.1.img")
    assert "VIRNO-2.1.img" in box.images()
    box.remove_image("VIRNO-2.1.img")
    assert "VIRNO-2.1.img" not in box.images()


def test_failures_raise_by_kind(serve, box):
    reader = appliance.Appliance("127.0.0.1", serve.ports["http"], user=READER,
                                 password=READER_PASSWORD)
    with pytest.raises(quilan.ApiError) as caught:
        reader.set("py.key", "x")
    assert caught.value.kind == "api" and caught.value.reason
    wrong = appliance.Appliance("127.0.0.1", serve.ports["http"], user=ADMIN, password="no")
    with pytest.raises(quilan.AuthError) as caught:
        wrong.show("system.hostname")
    assert caught.value.errno == -102
    with pytest.raises(quilan.ConnectError):
        appliance.Appliance("127.0.0.1", closed_port()).show("system.hostname")


def test_single_host_commands_keep_the_process_transport(serve):
    tls = appliance.Appliance("127.0.0.1", serve.ports["https"], transport="https")
    with pytest.raises(ValueError, match="process-wide"):
        tls.show("system.hostname")


def test_a_run_over_several_hosts_with_one_silent(serve, silent_peer):
    hosts = [
        appliance.Appliance("127.0.0.1", serve.ports["http"], user=ADMIN, password=ADMIN_PASSWORD),
        appliance.Appliance("127.0.0.1", silent_peer.port, user=ADMIN, password=ADMIN_PASSWORD),
        appliance.Appliance("127.0.0.1", serve.ports["http"], user=READER,
                            password=READER_PASSWORD),
        appliance.Appliance("127.0.0.1", closed_port()),
    ]
    start = time.monotonic()
    outcomes = appliance.show_multi(hosts, "system.hostname", timeout=1)
    elapsed = time.monotonic() - start
    assert [(o.port, o.kind) for o in outcomes] == [
        (serve.ports["http"], "passed"), (silent_peer.port, "timed-out"),
        (serve.ports["http"], "passed"), (hosts[3].port, "connect")]
    assert [o.value for o in outcomes if o.ok] == ["quilan-cache"] * 2
    assert all(o.reason for o in outcomes if not o.ok)
    # The silent host held back no other: the run took about its budget.
    assert elapsed < 3


def test_statistics_over_several_hosts(serve, silent_peer):
    request = ("<stats name='streaming' type='general'><attributes>"
               "<attribute name='hits'/><attribute name='boots'/></attributes></stats>")
    hosts = [appliance.Appliance("127.0.0.1", serve.ports["http"], user=ADMIN,
                                 password=ADMIN_PASSWORD),
             appliance.Appliance("127.0.0.1", silent_peer.port)]
    first, silent = appliance.stats_multi(hosts, request, timeout=1)
    assert (first.kind, first.status) == ("passed", "OK")
    assert sorted(first.output[0][0]) == ["boots", "hits"]
    assert silent.kind == "timed-out" and silent.output is None


def test_statistics_on_one_host(box):
    assert sorted(box.stats_general(["hits", "boots"])) == ["boots", "hits"]
    servers = box.stats_server(["name", "sessions"], sort="sessions", limit=2)
    assert len(servers) == 2 and all(set(t) == {"name", "sessions"} for t in servers)
