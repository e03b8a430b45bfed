"""The switching cycle and one switch through the hub over an emulated link of the test network
(tests/netlab), beside the same measurement on loopback, each against a blocking POSIX client
over the same path. Prints a table, then "lan cycle ratio R" and "lan hub ratio R"; where no
test network can be made here, one line "lan skipped: WHY" instead. Exits 0 either way, 1 when
a measurement failed.

The hosts: `board` (two kestrova-boards: one for the panel and the blocking client, one behind
the hub) on a link with LINK_MS each way, `hub` (kestrova-hub with a token) and `desk` (the
panel, the blocking client and the HTTP client) on links without delay; so every measured
exchange with a board crosses the emulated link once each way, and nothing else does.

Usage: lanbench.py KESTROVA_BENCH KESTROVA_BENCH_HUB KESTROVA_BOARD KESTROVA_HUB"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, '..', 'tests')
sys.path.insert(0, os.path.join(TESTS, 'netlab'))
sys.path.insert(0, TESTS)
import netlab  # noqa: E402
from webrig import Program  # noqa: E402

LINK_MS = 1
# Per side and per place: a block of each not counted, then BLOCKS blocks taken in turns.
BLOCKS, PER_BLOCK = 10, 40
BOARD_PORT, HUB_BOARD_PORT, HTTP_PORT = 8899, 8897, 8080
TOKEN = 'lan-bench-token-0123456789'
# Each program's run; the whole lab's is bounded below that of scripts/bench.
RUN_S, LAB_S = 60, 150
TOOLS = ('ip', 'nft', 'unshare', 'vde_switch', 'wirefilter')


def skip(why):
    print(f'lan skipped: {why}')
    sys.exit(0)


def figures(text):
    """The "name=value" pairs a benchmark program printed."""
    return {name: float(value) for name, value in re.findall(r'([\w-]+)=([\d.]+)', text)}


class Places:
    """Boards and a hub on loopback (inside `desk`) or on hosts of their own."""

    def __init__(self, lab, folder, board_program, hub_program, on_link):
        self.lab = lab
        board_host = 'board' if on_link else 'desk'
        hub_host = 'hub' if on_link else 'desk'
        self.board_address = lab.address('board') if on_link else '127.0.0.1'
        self.hub_address = lab.address('hub') if on_link else '127.0.0.1'
        self.programs = []
        self.board = self.start(board_host, board_program, '--listen', self.board_address,
                                '--port', str(BOARD_PORT))
        hub_board = self.start(board_host, board_program, '--listen', self.board_address,
                               '--port', str(HUB_BOARD_PORT))
        for board in (self.board, hub_board):
            board.wait_for(r'^listening on ')
        token_file = os.path.join(folder, 'token')
        if not os.path.exists(token_file):
            with open(os.open(token_file, os.O_WRONLY | os.O_CREAT, 0o600), 'w') as file:
                file.write(TOKEN + '\n')
        hub = self.start(hub_host, hub_program, '--board', self.board_address, '--board-port',
                         str(HUB_BOARD_PORT), '--listen', self.hub_address, '--http-port',
                         str(HTTP_PORT), '--relay-port', '0', '--token-file', token_file)
        hub.wait_for(r'^board connected at ')

    def start(self, host, *arguments):
        with self.lab.on(host):
            program = Program(*arguments, preexec_fn=netlab.die_with_parent,
                              stderr=subprocess.STDOUT)
        self.lab.adopt(program.process)
        self.programs.append(program)
        return program

    def stop(self):
        for program in reversed(self.programs):
            program.stop()


def run_on_desk(lab, *arguments):
    """The figures a benchmark program on `desk` printed; exits 1 when it failed."""
    environment = dict(os.environ, QT_QPA_PLATFORM='offscreen', KESTROVA_BENCH_TOKEN=TOKEN)
    process = lab.popen('desk', *arguments, env=environment, stdin=subprocess.DEVNULL,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        output, errors = process.communicate(timeout=RUN_S)
    except subprocess.TimeoutExpired:
        process.kill()
        output, errors = process.communicate()
        errors += f'\n(stopped after {RUN_S} s)'
    if process.returncode != 0:
        sys.stderr.write(f'lanbench: {" ".join(arguments[:2])} failed:\n{errors}')
        sys.exit(1)
    return figures(output)


def measure(lab, folder, programs, on_link):
    bench, bench_hub, board, hub = programs
    places = Places(lab, folder, board, hub, on_link)
    try:
        cycle = run_on_desk(lab, bench, 'cycle', places.board_address, str(BOARD_PORT),
                            str(BLOCKS), str(PER_BLOCK))
        switch = run_on_desk(lab, bench_hub, 'switches', places.hub_address, str(HTTP_PORT),
                             places.board_address, str(BOARD_PORT), str(BLOCKS),
                             str(PER_BLOCK))
    finally:
        places.stop()
    return cycle, switch


def row(label, loopback, link, form='{:9.1f}'):
    cells = ''.join((form.format(value) if value is not None else ' ' * 9) for value in
                    (*loopback, *link))
    print(f'  {label:<42}{cells}'.rstrip())


def main():
    programs = sys.argv[1:5]
    missing = [tool for tool in TOOLS if not shutil.which(tool)]
    if missing:
        skip(f'the test network needs {", ".join(missing)}')
    try:
        netlab.enter()
    except netlab.Refused as refusal:
        skip(f'no loopback-only network namespace here, so no test network ({refusal})')
    folder = tempfile.mkdtemp(prefix='kestrova-lanbench-')
    lab = netlab.Lab({'board': netlab.Link(delay_ms=LINK_MS), 'hub': netlab.Link(),
                      'desk': netlab.Link()}, time_limit=LAB_S)
    try:
        try:
            lab.__enter__()
        except subprocess.CalledProcessError as error:
            said = error.stderr.decode() if isinstance(error.stderr, bytes) else error.stderr
            skip(f'the test network cannot be made here: {" ".join(error.cmd)}: '
                 f'{(said or "").strip()}')
        except (netlab.Refused, OSError, RuntimeError) as error:
            skip(f'the test network cannot be made here: {error}')
        near = measure(lab, folder, programs, on_link=False)
        far = measure(lab, folder, programs, on_link=True)
    finally:
        lab.close()
        shutil.rmtree(folder, ignore_errors=True)

    (near_cycle, near_hub), (far_cycle, far_hub) = near, far
    count = int(far_cycle['cycles'])
    print(f'\nOver a {LINK_MS} ms link: test network, wirefilter {LINK_MS} ms each way on the '
          'board\'s host, no jitter, no loss;\nclient and hub on hosts without delay. One switch '
          f'= command, echo, ask//, state word; {count} of each,\nin blocks of {PER_BLOCK} '
          'taken in turns; us')
    print(f'  {"":<42}{"loopback":>18}{f"{LINK_MS} ms link":>18}')
    print(f'  {"":<42}' + '{:>9}{:>9}'.format('median', 'p99') * 2)

    def pair(figure, name):
        return figure[name + '-median-us'], figure[name + '-p99-us']

    def extra(figure, name):
        return figure[name + '-median-us'] - figure['floor-median-us'], None

    row('blocking POSIX client, directly', pair(near_cycle, 'floor'), pair(far_cycle, 'floor'))
    row('panel: click to Success, painted', pair(near_cycle, 'panel'), pair(far_cycle, 'panel'))
    row('  panel - blocking client', extra(near_cycle, 'panel'), extra(far_cycle, 'panel'))
    row('  drawing floor: one box repainted', pair(near_cycle, 'drawing'),
        pair(far_cycle, 'drawing'))
    row('blocking POSIX client, directly', pair(near_hub, 'floor'), pair(far_hub, 'floor'))
    row('through the hub, one HTTP client (PUT)', pair(near_hub, 'hub'), pair(far_hub, 'hub'))
    row('  hub - blocking client', extra(near_hub, 'hub'), extra(far_hub, 'hub'))

    def ratio(figure, name):
        return figure[name + '-median-us'] / figure['floor-median-us']

    row('panel / blocking client', (ratio(near_cycle, 'panel'), None),
        (ratio(far_cycle, 'panel'), None), '{:9.2f}')
    row('hub / blocking client', (ratio(near_hub, 'hub'), None), (ratio(far_hub, 'hub'), None),
        '{:9.2f}')
    print(f'\nlan cycle ratio {ratio(far_cycle, "panel"):.3f}')
    print(f'lan hub ratio {ratio(far_hub, "hub"):.3f}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
