// Reads JSON {"texts": [...], "binaries": [hex...]} on stdin and writes, as
// @multiformats/multiaddr parses them, each text's bytes and each binary's
// text, or the error.
import { multiaddr } from '@multiformats/multiaddr'

const hex = (b) => Buffer.from(b).toString('hex')
const input = JSON.parse(await new Promise((resolve) => {
  let s = ''
  process.stdin.on('data', (d) => { s += d })
  process.stdin.on('end', () => resolve(s))
}))

const texts = input.texts.map((text) => {
  try {
    const m = multiaddr(text)
    return { text, bytes: hex(m.bytes), printed: m.toString() }
  } catch (e) {
    return { text, error: String(e.message ?? e) }
  }
})
const binaries = input.binaries.map((b) => {
  try {
    const m = multiaddr(Buffer.from(b, 'hex'))
    return { bytes: b, text: m.toString(), again: hex(m.bytes) }
  } catch (e) {
    return { bytes: b, error: String(e.message ?? e) }
  }
})
process.stdout.write(JSON.stringify({ texts, binaries }))
