// What the gossipsub scripts against js-libp2p share: the processes and js
// nodes of a run (all ended by finish), waiting with a bound, checks that
// throw, and one of our nodes as a child process speaking JSON lines.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { check, until } from '../wait.mjs'

const children = []
// The js nodes of the run: a script pushes each it starts, finish stops them.
export const jsNodes = []
export async function finish (code) {
  for (const c of children) c.kill('SIGKILL')
  await Promise.race([Promise.all(jsNodes.map(n => n.stop().catch(() => {}))), new Promise(r => setTimeout(r, 3000))])
  process.exit(code)
}
// The whole run ends after `ms`, whatever happens.
export function bound (ms) {
  setTimeout(() => { console.error('TIMEOUT'); finish(2) }, ms).unref()
}
export { check, until }

// One of our nodes (`bin` with `args`), as a child process: each line it
// prints is a JSON event; `logLines` leaves out the lines that are not JSON
// objects instead of reporting them.
export class Ours {
  constructor (name, bin, args, { logLines = false } = {}) {
    this.name = name
    this.events = []
    this.proc = spawn(bin, args, { stdio: ['pipe', 'pipe', 'inherit'] })
    children.push(this.proc)
    createInterface({ input: this.proc.stdout }).on('line', line => {
      if (logLines && !line.startsWith('{')) return
      try { this.events.push(JSON.parse(line)) } catch { console.error(`${name}: bad line ${line}`) }
    })
  }
  send (cmd) { this.proc.stdin.write(JSON.stringify(cmd) + '\n') }
  take (pred) {
    const i = this.events.findIndex(pred)
    return i < 0 ? undefined : this.events.splice(i, 1)[0]
  }
  async next (what, pred, ms) { return until(`${this.name}: ${what}`, () => this.take(pred), ms) }
  // Waits for the node's listen address and peer id.
  async start () {
    const l = await this.next('listening', e => e.event === 'listening')
    this.addr = l.addr
    this.peer = l.peer
    return this
  }
}
