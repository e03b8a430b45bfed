"""The hub's page on a phone: headless Chromium on the host `phone` opens it by a host name, as
a Raspberry Pi on the bench is reached, on a hub listening on 0.0.0.0 with a token on `hub`, and
switches a relay on the board on `board`; a foreign origin is refused; the page says "Board
unreachable" once the board hangs.
Usage: net_phone_test.py HUB BOARD"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, 'netlab'))
sys.path.insert(0, HERE)
import netlab  # noqa: E402
import webrig  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

HUB, BOARD = sys.argv[1:3]
TOKEN = 'net-phone-token-0123456789'
NAME = 'labpi.test'
BOARD_PORT, HTTP_PORT = 8899, 8080
# Poll and reply timeout (the hub's defaults) and slack.
BOUND_S = 4 + 3


class PhoneByName(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.Lab({'board': netlab.Link(), 'hub': netlab.Link(),
                              'phone': netlab.Link()}, time_limit=150)
        cls.lab.__enter__()
        cls.folder = tempfile.mkdtemp(prefix='kestrova-netphone-')
        cls.browser = cls.profile = None
        try:
            cls.board = cls.program('board', BOARD, '--listen', cls.lab.address('board'),
                                    '--port', str(BOARD_PORT))
            cls.board.wait_for(r'^listening on ')
            token_file = os.path.join(cls.folder, 'token')
            with open(os.open(token_file, os.O_WRONLY | os.O_CREAT, 0o600), 'w') as file:
                file.write(TOKEN + '\n')
            cls.hub = cls.program('hub', HUB, '--board', cls.lab.address('board'),
                                  '--board-port', str(BOARD_PORT), '--listen', '0.0.0.0',
                                  '--http-port', str(HTTP_PORT), '--relay-port', '0',
                                  '--token-file', token_file)
            cls.hub.wait_for(r'^board connected at ')
            # The browser and its driver live on the phone; so do the driver's sockets.
            with cls.lab.on('phone'):
                cls.browser, cls.profile = webrig.start_browser(
                    names=((NAME, cls.lab.address('hub')),))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        with cls.lab.on('phone'):
            webrig.stop_browser(cls.browser, cls.profile)
        for program in ('hub', 'board'):
            if hasattr(cls, program):
                getattr(cls, program).stop()
        cls.lab.close()
        subprocess.run(['rm', '-rf', cls.folder], timeout=10)

    @classmethod
    def program(cls, host, *arguments):
        with cls.lab.on(host):
            program = webrig.Program(*arguments, preexec_fn=netlab.die_with_parent)
        cls.lab.adopt(program.process)
        return program

    def page(self, script):
        with self.lab.on('phone'):
            return self.browser.execute_script(script)

    def wait_page(self, check, what, timeout=webrig.WAIT_S):
        deadline = time.monotonic() + timeout
        while True:
            shown = self.page('return {connection: document.getElementById("connection")'
                              '.textContent, pressed: [...document.querySelectorAll(".switch")]'
                              '.map((b) => b.getAttribute("aria-pressed")), error: '
                              '[...document.querySelectorAll(".error")].map((e) => '
                              'e.textContent).join(" "), asked: '
                              '!document.getElementById("token-form").hidden};')
            if check(shown):
                return shown
            if time.monotonic() > deadline:
                self.fail(f'the page never showed {what}; it shows {shown}; the hub logged '
                          f'{self.hub.lines[-5:]}')
            time.sleep(0.1)

    def open_by_name(self):
        with self.lab.on('phone'):
            self.browser.get(f'http://{NAME}:{HTTP_PORT}/')
        # Asked once per tab; kept for the tab afterwards.
        self.wait_page(lambda s: s['asked'] or s['connection'].startswith('Connected'),
                       'the token form or the board')
        if self.page('return !document.getElementById("token-form").hidden;'):
            with self.lab.on('phone'):
                self.browser.find_element('id', 'token-input').send_keys(TOKEN, Keys.ENTER)
        return self.wait_page(lambda s: s['connection'].startswith('Connected'), 'Connected')

    def test_1_page_by_name_switches_a_relay(self):
        self.open_by_name()
        mark = self.board.mark()
        with self.lab.on('phone'):
            self.browser.find_element('id', 'switch-4').click()
        self.board.wait_for(r'^received "04\+//", state 1000$', mark)
        shown = self.wait_page(lambda s: s['pressed'][3] == 'true', 'relay 4 on')
        self.assertEqual(shown['error'].strip(), '')

    def test_2_foreign_origin_is_refused(self):
        request = urllib.request.Request(
            f'http://{self.lab.address("hub")}:{HTTP_PORT}/api/relays/5',
            data=json.dumps({'on': True}).encode(), method='PUT',
            headers={'Authorization': f'Bearer {TOKEN}', 'Content-Type': 'application/json',
                     'Host': f'{NAME}:{HTTP_PORT}', 'Origin': 'http://elsewhere.test'})
        mark = self.board.mark()
        with self.lab.on('phone'):
            with self.assertRaises(urllib.error.HTTPError) as refused:
                webrig.OPENER.open(request, timeout=10)
        self.assertEqual(refused.exception.code, 403)
        self.assertEqual([line for line in self.board.lines[mark:] if '05+' in line], [])

    def test_3_page_says_board_unreachable_when_it_hangs(self):
        self.open_by_name()
        os.kill(self.board.process.pid, signal.SIGSTOP)
        try:
            self.wait_page(lambda s: s['connection'] == 'Board unreachable',
                           'Board unreachable', timeout=BOUND_S)
        finally:
            os.kill(self.board.process.pid, signal.SIGCONT)
        self.wait_page(lambda s: s['connection'].startswith('Connected'), 'Connected again',
                       timeout=BOUND_S + 5)


if __name__ == '__main__':
    netlab.enter()
    unittest.main(argv=sys.argv[:1])
