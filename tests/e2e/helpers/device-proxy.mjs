// Another device on the network, for a browser on this machine: Chromium always connects
// to the engine from 127.0.0.1, which the engine trusts as the PC itself. Through this
// proxy every request of that browser reaches the engine from another loopback address
// (127.0.0.2 stands in for a phone), with its own Host, Origin and cookies unchanged, so
// the engine sees exactly what a phone on the home network would send.
import http from 'node:http';

export const PROXY_ARGS = (proxyUrl) => [
  `--proxy-server=${proxyUrl}`,
  // Chromium skips proxies for loopback addresses unless told not to.
  '--proxy-bypass-list=<-loopback>',
];

export async function startDeviceProxy(localAddress = '127.0.0.2') {
  const server = http.createServer((req, res) => {
    let target;
    try {
      target = new URL(req.url);
    } catch {
      res.writeHead(400).end();
      return;
    }
    // Only this machine's loopback engine: nothing leaves it.
    if (target.protocol !== 'http:' || !/^127\.\d+\.\d+\.\d+$/.test(target.hostname)) {
      res.writeHead(502).end();
      return;
    }
    const headers = { ...req.headers };
    delete headers['proxy-connection'];
    const upstream = http.request({
      host: target.hostname, port: target.port || 80, path: `${target.pathname}${target.search}`,
      method: req.method, headers, localAddress, agent: false,
    }, (reply) => {
      res.writeHead(reply.statusCode, reply.headers);
      reply.pipe(res);
    });
    upstream.on('error', () => res.destroy());
    res.on('close', () => upstream.destroy());
    req.pipe(upstream);
  });
  server.on('connect', (req, socket) => socket.destroy());  // no tunnels
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    }),
  };
}
