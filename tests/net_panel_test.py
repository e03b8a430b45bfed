"""The panel on `desk` over a 5 ms link to a kestrova-board on `board`: it connects, switches,
and shows "Disconnected" within keepalive's bound once the board's link dies without a reset.
Usage: net_panel_test.py NETPANEL_TEST KESTROVA_BOARD"""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, 'netlab'))
sys.path.insert(0, HERE)
import netlab  # noqa: E402
from webrig import Program  # noqa: E402

PANEL_TEST, BOARD = sys.argv[1:3]
BOARD_PORT = 8899


class NetPanelTest(unittest.TestCase):
    def test_panel_on_desk_finds_a_vanished_board(self):
        with netlab.Lab({'board': netlab.Link(), 'desk': netlab.Link(delay_ms=5)},
                        time_limit=120) as lab:
            with lab.on('board'):
                board = Program(BOARD, '--listen', lab.address('board'), '--port',
                                str(BOARD_PORT))
            try:
                board.wait_for(r'^listening on ')
                environment = dict(os.environ, QT_QPA_PLATFORM='offscreen',
                                   KESTROVA_NET_BOARD_HOST=lab.address('board'),
                                   KESTROVA_NET_BOARD_PORT=str(BOARD_PORT))
                panel = lab.popen('desk', PANEL_TEST, env=environment, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
                printed = []
                for line in panel.stdout:
                    printed.append(line)
                    if line.strip() == 'cut':
                        break
                self.assertEqual(printed[-1:], ['cut\n'], ''.join(printed))
                # The switch went over the network to the real board.
                board.wait_for(r'^received "03\+//", state 2000$')
                lab.partition('board')
                panel.stdin.write('cut\n')
                panel.stdin.flush()
                rest, _ = panel.communicate(timeout=60)
                sys.stdout.write(''.join(printed) + rest)
                self.assertEqual(panel.returncode, 0, rest)
                self.assertIn('disconnected after', rest)
            finally:
                board.stop()


if __name__ == '__main__':
    netlab.enter()
    unittest.main(argv=sys.argv[:1])
