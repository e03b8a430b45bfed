"""A network of test hosts for the suite: network namespaces joined by one bridge, addresses in
198.18.0.0/24 only, each host's link with its own delay, jitter and loss (vde_switch and
wirefilter: the kernel has no netem) and partitions that drop silently (nftables on the bridge).

Used from inside the suite's loopback-only namespace. The lab refuses to start where any network
device but loopback is visible, so it can never touch a real network. Run as root (or as root of
a user namespace): it re-executes its script under `unshare -m`, so the names in /run/netns are
its own (a private tmpfs) and vanish with it. Everything it starts dies with it (SIGKILL on the
parent's death), and the whole run is bounded by `time_limit`.

    with netlab.Lab({'board': netlab.Link(), 'hub': netlab.Link(delay_ms=20, jitter_ms=5)}) as lab:
        with lab.on('hub'):          # sockets and processes made here live on the host 'hub'
            ...
        lab.partition('board')       # every frame to and from the board dropped, no reset
"""

import contextlib
import ctypes
import dataclasses
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

NETWORK = '198.18.0.'
PREFIX = 24
_MARK = 'KESTROVA_NETLAB_MOUNTS'
_CLONE_NEWNET = 0x40000000
_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


class Refused(RuntimeError):
    """The lab will not start here."""


@dataclasses.dataclass(frozen=True)
class Link:
    """One host's link to the bridge; both directions get the delay, jitter and loss."""
    delay_ms: float = 0
    jitter_ms: float = 0
    loss_percent: float = 0

    @property
    def emulated(self):
        return bool(self.delay_ms or self.jitter_ms or self.loss_percent)


def visible_devices():
    """The network devices of the calling thread's namespace, by name."""
    listing = subprocess.run(['ip', '-o', 'link', 'show'], check=True, capture_output=True,
                             text=True).stdout
    return [re.match(r'\d+: ([^:@]+)', line).group(1) for line in listing.splitlines()]


def refuse_unless_isolated():
    """Raises Refused unless loopback is the only device here."""
    others = [name for name in visible_devices() if name != 'lo']
    if others:
        raise Refused('netlab: refusing to start: this namespace has network devices other '
                      f'than loopback ({", ".join(others)}); run it inside the suite\'s '
                      'loopback-only namespace (scripts/lib.sh run_isolated)')


def enter():
    """Makes sure the script runs where the lab may start: isolated, with a private mount
    namespace. Call first thing; it may re-execute the script."""
    refuse_unless_isolated()
    here = os.readlink('/proc/self/ns/mnt')
    if os.environ.get(_MARK) == here:
        return
    if os.environ.get(_MARK) != 'new':
        os.environ[_MARK] = 'new'
        os.execvp('unshare', ['unshare', '--mount', '--propagation', 'private',
                              sys.executable, *sys.argv])
    os.makedirs('/run/netns', exist_ok=True)
    subprocess.run(['mount', '-t', 'tmpfs', '-o', 'mode=755', 'netlab', '/run/netns'],
                   check=True)
    os.environ[_MARK] = here


def die_with_parent():
    # Runs in the child between fork and exec: a lab killed hard leaves nothing behind.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _ip(*arguments):
    subprocess.run(['ip', *arguments], check=True, stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=10)


def _nft(namespace, script):
    subprocess.run(['ip', 'netns', 'exec', namespace, 'nft', '-f', '-'], input=script,
                   check=True, text=True, capture_output=True, timeout=10)


class Lab:
    """The hosts, by name, in the order given: host i (from 0) has address 198.18.0.(i+1)."""

    def __init__(self, hosts, time_limit=170):
        if len(hosts) > 200:
            raise ValueError('netlab: at most 200 hosts')
        self.links = dict(hosts)
        self.names = list(hosts)
        self.children = []
        self.folder = tempfile.mkdtemp(prefix='kestrova-netlab-')
        self.partitioned = set()
        self.closed = False
        self.own = os.open('/proc/self/ns/net', os.O_RDONLY)
        self.watchdog = threading.Timer(time_limit, self._out_of_time)
        self.watchdog.daemon = True

    def __enter__(self):
        refuse_unless_isolated()
        if not os.path.ismount('/run/netns'):
            raise Refused('netlab: call netlab.enter() first (a private /run/netns)')
        self.watchdog.start()
        try:
            self._build()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *_):
        self.close()

    def address(self, name):
        return NETWORK + str(self.names.index(name) + 1)

    def _mac(self, name):
        return '02:00:c6:12:00:%02x' % (self.names.index(name) + 1)

    def _build(self):
        _ip('netns', 'add', 'lan')
        _ip('-n', 'lan', 'link', 'set', 'lo', 'up')
        _ip('-n', 'lan', 'link', 'add', 'br0', 'type', 'bridge')
        _ip('-n', 'lan', 'link', 'set', 'br0', 'up')
        # Partitions are drops where the bridge forwards: nobody answers, nobody resets.
        _nft('lan', 'table bridge lab {\n chain forward {\n'
             '  type filter hook forward priority 0; policy accept;\n }\n}\n')
        for name, link in self.links.items():
            self._add_host(name, link)
        # Fixed neighbours: no ARP to lose or to time out, a partition stays a silent drop.
        for name in self.names:
            for other in self.names:
                if other != name:
                    _ip('-n', name, 'neigh', 'replace', self.address(other), 'lladdr',
                        self._mac(other), 'dev', 'eth0', 'nud', 'permanent')

    def _add_host(self, name, link):
        port = 'v-' + name
        _ip('netns', 'add', name)
        _ip('-n', name, 'link', 'set', 'lo', 'up')
        _ip('link', 'add', 'eth0', 'netns', name, 'address', self._mac(name), 'type', 'veth',
            'peer', 'name', port, 'netns', 'lan')
        _ip('-n', name, 'addr', 'add', f'{self.address(name)}/{PREFIX}', 'dev', 'eth0')
        _ip('-n', name, 'link', 'set', 'eth0', 'up')
        if not link.emulated:
            _ip('-n', 'lan', 'link', 'set', port, 'master', 'br0', 'up')
            return
        # The host's port and tap A on a bridge of their own; vde_switch on A, wirefilter from
        # it to tap B, which is on the common bridge.
        side, a, b = 'b-' + name, 'ta-' + name, 'tb-' + name
        _ip('-n', 'lan', 'link', 'add', side, 'type', 'bridge')
        _ip('-n', 'lan', 'link', 'set', side, 'up')
        for tap in (a, b):
            _ip('-n', 'lan', 'tuntap', 'add', 'dev', tap, 'mode', 'tap')
        _ip('-n', 'lan', 'link', 'set', port, 'master', side, 'up')
        _ip('-n', 'lan', 'link', 'set', a, 'master', side, 'up')
        _ip('-n', 'lan', 'link', 'set', b, 'master', 'br0', 'up')
        sock = os.path.join(self.folder, name + '.vde')
        with self.on('lan'):
            self._start_helper(name + '-switch', 'vde_switch', '--hub', '--tap', a,
                               '--sock', sock)
            self._wait_for_path(os.path.join(sock, 'ctl'))
            filters = ['-d', f'{link.delay_ms:g}+{link.jitter_ms:g}'] if (
                link.delay_ms or link.jitter_ms) else []
            if link.loss_percent:
                filters += ['-l', f'{link.loss_percent:g}']
            # Never through dpipe, which damages frames.
            self._start_helper(name + '-filter', 'wirefilter', '-v', f'{sock}:tap://{b}',
                               *filters)

    def _start_helper(self, label, *arguments):
        log = open(os.path.join(self.folder, label + '.log'), 'w')
        # A pipe that never ends on standard input: both tools stop at its end.
        process = subprocess.Popen(arguments, stdin=subprocess.PIPE, stdout=log,
                                   stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        log.close()
        self.children.append(process)
        return process

    def _wait_for_path(self, path, timeout=5):
        deadline = time.monotonic() + timeout
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                raise RuntimeError(f'netlab: {path} never appeared')
            threading.Event().wait(0.02)

    @contextlib.contextmanager
    def on(self, name):
        """Sockets opened and processes started inside live on host `name` (the lab's bridge
        namespace is 'lan')."""
        target = os.open(f'/run/netns/{name}', os.O_RDONLY)
        try:
            if _libc.setns(target, _CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), f'netlab: cannot enter {name}')
            try:
                yield self
            finally:
                if _libc.setns(self.own, _CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), 'netlab: cannot return')
        finally:
            os.close(target)

    def popen(self, host, *arguments, **options):
        """A process on `host` that dies with the lab."""
        with self.on(host):
            process = subprocess.Popen(arguments, preexec_fn=die_with_parent, **options)
        self.children.append(process)
        return process

    def adopt(self, process):
        """`process` (a Popen) ends with the lab; start it with preexec_fn=die_with_parent."""
        self.children.append(process)
        return process

    def partition(self, name):
        """From now on every frame to or from `name` is dropped on the bridge."""
        port = 'v-' + name
        _nft('lan', f'add rule bridge lab forward iifname "{port}" drop comment "{name}"\n'
                    f'add rule bridge lab forward oifname "{port}" drop comment "{name}"\n')
        self.partitioned.add(name)

    def heal(self, name):
        """Undoes partition(name)."""
        listing = subprocess.run(['ip', 'netns', 'exec', 'lan', 'nft', '-a', 'list', 'chain',
                                  'bridge', 'lab', 'forward'], check=True, capture_output=True,
                                 text=True, timeout=10).stdout
        handles = re.findall(r'comment "' + re.escape(name) + r'" # handle (\d+)', listing)
        _nft('lan', ''.join(f'delete rule bridge lab forward handle {h}\n' for h in handles))
        self.partitioned.discard(name)

    def _out_of_time(self):
        sys.stderr.write('netlab: time limit reached; stopping everything\n')
        sys.stderr.flush()
        self.close()
        os._exit(124)

    def close(self):
        if self.closed:
            return
        self.closed = True
        self.watchdog.cancel()
        for process in reversed(self.children):
            if process.poll() is None:
                process.kill()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                pass
        for name in ['lan', *self.names]:
            subprocess.run(['ip', 'netns', 'del', name], capture_output=True, timeout=10)
        os.close(self.own)
        subprocess.run(['rm', '-rf', self.folder], timeout=10)

    def log(self, label):
        """What a helper (HOST-switch, HOST-filter) printed."""
        with open(os.path.join(self.folder, label + '.log')) as log:
            return log.read()
