#!/usr/bin/python3
"""The hub's web page audited by axe-core (WCAG 2.2 A and AA, and its best practices) in headless
Chromium, in the states a user meets, at a desk's width and a phone's: every audit must find
nothing.

Usage: pageaudit_test.py HUB BOARD AXE [unittest arguments]
(the paths of kestrova-hub, kestrova-board and axe-core's axe.min.js)
"""

import os
import sys
import tempfile
import unittest

try:
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as error:
    sys.exit(f'pageaudit_test: cannot use Selenium ({error}); scripts/setup --for-tests '
             'installs python3-selenium for /usr/bin/python3')

from webrig import WAIT_S, Rig, emulate_width, start_browser, stop_browser

HUB = BOARD = AXE = ''
TOKEN = 'kestrova-audit-token-0123456789'
RULES = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice']
WIDTHS = ((1280, 900), (360, 740))

# Runs axe on the whole document; what it found, rule by rule, with the elements it names.
AUDIT = """
const done = arguments[arguments.length - 1];
axe.run(document, {runOnly: {type: 'tag', values: arguments[0]}, resultTypes: ['violations']})
  .then((result) => done({ran: result.passes.length + result.violations.length,
                          violations: result.violations.map((v) => ({
                            rule: v.id, impact: v.impact,
                            elements: v.nodes.map((n) => n.target.join(' '))}))}),
        (error) => done({error: String(error)}));
"""

BROWSER = None
PROFILE = ''
AXE_SOURCE = ''


def setUpModule():
    global BROWSER, PROFILE, AXE_SOURCE
    with open(AXE, encoding='utf-8') as file:
        AXE_SOURCE = file.read()
    BROWSER, PROFILE = start_browser()
    BROWSER.set_script_timeout(30)


def tearDownModule():
    stop_browser(BROWSER, PROFILE)


class Audit(unittest.TestCase):
    """One board and hub per class; the module's browser on the hub's page."""

    board_options = ()
    hub_files = {}

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix='kestrova-pageaudit-')
        options = []
        for option, (name, text) in cls.hub_files.items():
            path = os.path.join(cls.folder.name, name)
            with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), 'w') as file:
                file.write(text)
            options += [option, path]
        cls.rig = Rig(HUB, BOARD, cls.board_options, options)

    @classmethod
    def tearDownClass(cls):
        cls.rig.stop()
        cls.folder.cleanup()
        emulate_width(BROWSER, 0, 0)

    def wait_text(self, element_id, check, why):
        script = f'return document.getElementById({element_id!r}).textContent;'
        try:
            WebDriverWait(BROWSER, WAIT_S, poll_frequency=0.05).until(
                lambda _: check(BROWSER.execute_script(script)))
        except TimeoutException:
            self.fail(f'the page never showed {why}; #{element_id} says '
                      f'{BROWSER.execute_script(script)!r}')

    def open_page(self, width, height):
        emulate_width(BROWSER, width, height)
        BROWSER.get(self.rig.url)

    def assert_clean(self, state):
        """axe finds nothing on the page as it is now."""
        if not BROWSER.execute_script('return typeof axe !== "undefined";'):
            BROWSER.execute_script(AXE_SOURCE)
        result = BROWSER.execute_async_script(AUDIT, RULES)
        self.assertNotIn('error', result, state)
        # It really ran: a page this size passes dozens of checks.
        self.assertGreater(result['ran'], 10, state)
        self.assertEqual(result['violations'], [], state)


class PlainHub(Audit):
    board_options = ('--state', '2801')

    def test_connected_and_unreachable(self):
        for width, height in WIDTHS:
            with self.subTest(width=width):
                self.open_page(width, height)
                self.wait_text('connection', lambda t: t.startswith('Connected to'), 'connected')
                self.assert_clean(f'connected at {width} px')
        self.rig.board.stop()
        try:
            for width, height in WIDTHS:
                with self.subTest(width=width):
                    self.open_page(width, height)
                    self.wait_text('connection', lambda t: t == 'Board unreachable',
                                   'the board unreachable')
                    self.assert_clean(f'board unreachable at {width} px')
        finally:
            self.rig.start_board()


class NamedHub(Audit):
    """Long and hostile names, pulses, an interlock and a max-on, with a pulse running."""

    hub_files = {'--names': ('names.ini',
                             '[relays]\n5=<img src=x onerror=alert(1)>\n9=' + 'W' * 64 +
                             '\n2=Door opener\n15=Compressor valve second floor north hall '
                             'left bank spare unit 22\n[pulse]\n2=600000\n12=300\n'
                             '[interlock]\nblinds = 3, 4\n[max-on]\n7 = 600000\n')}

    def test_names_rules_a_running_pulse_and_a_refusal(self):
        status, body = self.rig.api('POST', '/api/relays/2/pulse', {})
        self.assertEqual(status, 200, body)
        status, body = self.rig.api('PUT', '/api/relays/7', {'on': True})
        self.assertEqual(status, 200, body)
        for width, height in WIDTHS:
            with self.subTest(width=width):
                self.open_page(width, height)
                self.wait_text('connection', lambda t: t.startswith('Connected to'), 'connected')
                # The running pulse refused a second time: an error beside its switch.
                BROWSER.find_element('id', 'pulse-2').click()
                self.wait_text('error-2', lambda t: 'already running' in t, 'the refusal')
                self.assert_clean(f'names, rules and a refusal at {width} px')


class TokenHub(Audit):
    hub_files = {'--token-file': ('token', TOKEN + '\n')}

    def test_asked_refused_and_accepted(self):
        for width, height in WIDTHS:
            with self.subTest(width=width):
                self.open_page(width, height)
                BROWSER.execute_script('sessionStorage.clear();')
                BROWSER.refresh()
                self.wait_text('token-message', lambda t: 'asks for an access token' in t,
                               'the token form')
                self.assert_clean(f'the token asked for at {width} px')
                field = BROWSER.find_element('id', 'token-input')
                field.send_keys('not-the-token', Keys.ENTER)
                self.wait_text('token-message', lambda t: 'did not accept' in t,
                               'the token refused')
                self.assert_clean(f'the token refused at {width} px')
                field.clear()
                field.send_keys(TOKEN, Keys.ENTER)
                self.wait_text('connection', lambda t: t.startswith('Connected to'), 'connected')
                self.assert_clean(f'with the token at {width} px')
        BROWSER.execute_script('sessionStorage.clear();')


if __name__ == '__main__':
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    HUB, BOARD, AXE = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
