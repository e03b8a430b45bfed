"""The test network itself: it refuses a namespace with a real device, delays, loses and
partitions as told, and a partition drops silently (no reset, no refusal)."""

import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'netlab'))
import netlab  # noqa: E402

DELAY_MS, JITTER_MS = 20, 5


def echo_server(sock):
    """Echoes every connection on the listening `sock` until it is closed."""
    def serve(connection):
        with connection:
            while data := connection.recv(4096):
                connection.sendall(data)

    def accept():
        while True:
            try:
                connection, _ = sock.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(connection,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()


class NetlabTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.Lab({'server': netlab.Link(),
                              'far': netlab.Link(delay_ms=DELAY_MS, jitter_ms=JITTER_MS),
                              'lossy': netlab.Link(loss_percent=30),
                              'near': netlab.Link()}, time_limit=120)
        cls.lab.__enter__()
        with cls.lab.on('server'):
            cls.listener = socket.create_server((cls.lab.address('server'), 7000))
            cls.datagrams = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            cls.datagrams.bind((cls.lab.address('server'), 7001))
        echo_server(cls.listener)

    @classmethod
    def tearDownClass(cls):
        cls.listener.close()
        cls.datagrams.close()
        cls.lab.close()

    def connect(self, host, timeout=5):
        with self.lab.on(host):
            return socket.create_connection((self.lab.address('server'), 7000), timeout=timeout)

    def test_refuses_where_a_real_device_is_visible(self):
        # A lab host has eth0: exactly what the lab must never start beside.
        check = self.lab.popen('near', sys.executable, '-c',
                               'import netlab; netlab.enter()',
                               cwd=os.path.dirname(netlab.__file__), stderr=subprocess.PIPE,
                               text=True)
        _, errors = check.communicate(timeout=10)
        self.assertNotEqual(check.returncode, 0)
        self.assertIn('refusing to start', errors)
        self.assertIn('eth0', errors)

    def test_addresses_only_in_the_test_range(self):
        for name in self.lab.names:
            with self.lab.on(name):
                listing = subprocess.run(['ip', '-o', '-4', 'addr', 'show'], check=True,
                                         capture_output=True, text=True).stdout
            addresses = [line.split()[3] for line in listing.splitlines()]
            self.assertEqual(sorted(addresses), sorted(['127.0.0.1/8',
                                                        self.lab.address(name) + '/24']))

    def test_delay_applies_both_ways(self):
        with self.connect('far') as client:
            for _ in range(10):
                started = time.monotonic()
                client.sendall(b'x')
                self.assertEqual(client.recv(1), b'x')
                # Each way at least the delay less the jitter.
                self.assertGreaterEqual(time.monotonic() - started,
                                        2 * (DELAY_MS - JITTER_MS) / 1000)

    def test_loss_drops_some_frames_not_all(self):
        self.datagrams.settimeout(1)
        with self.lab.on('lossy'):
            sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        with sender:
            for i in range(200):
                sender.sendto(b'%d' % i, (self.lab.address('server'), 7001))
        received = 0
        try:
            while received < 200:
                self.datagrams.recv(64)
                received += 1
        except socket.timeout:
            pass
        self.assertGreater(received, 80)
        self.assertLess(received, 190)

    def test_partition_drops_silently_and_heals(self):
        with self.connect('near') as client:
            client.sendall(b'a')
            self.assertEqual(client.recv(1), b'a')
            self.lab.partition('near')
            try:
                client.sendall(b'b')
                client.settimeout(1)
                # Nothing comes back, not even a reset.
                with self.assertRaises(socket.timeout):
                    client.recv(1)
                with self.assertRaises(socket.timeout):
                    self.connect('near', timeout=1)
            finally:
                self.lab.heal('near')
            # TCP's retransmission gets through once healed.
            client.settimeout(10)
            self.assertEqual(client.recv(1), b'b')
        self.connect('near').close()

    def test_partition_of_one_host_leaves_the_others(self):
        self.lab.partition('near')
        try:
            with self.connect('far') as client:
                client.sendall(b'c')
                self.assertEqual(client.recv(1), b'c')
        finally:
            self.lab.heal('near')


if __name__ == '__main__':
    netlab.enter()
    unittest.main()
