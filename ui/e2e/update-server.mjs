// A loopback HTTPS update service for the browser tests: a certificate made
// for the test (the test build trusts it through KESTRIN_TEST_UPDATE_CA_FILE),
// the endpoint answering the manifest the test sets, and packages, whole or cut.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import path from "node:path";

export async function startUpdateServer(dir) {
  const cert = path.join(dir, "update-cert.pem");
  const key = path.join(dir, "update-key.pem");
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-keyout", key,
    "-out", cert, "-days", "1", "-nodes", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
  ], { stdio: "ignore" });
  let manifest = null; // null answers 204
  const files = new Map(); // path → { body, cutAt }
  const queries = [];
  const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
    const url = new URL(req.url, "https://127.0.0.1");
    if (url.pathname === "/functions/v1/kestrin-update") {
      queries.push(url.search);
      if (manifest === null) {
        res.writeHead(204).end();
      } else {
        res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(manifest));
      }
      return;
    }
    const file = files.get(url.pathname);
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": "application/gzip", "Content-Length": file.body.length });
    if (file.cutAt === undefined) {
      res.end(file.body);
    } else {
      // Half the announced bytes, then the connection drops.
      res.write(file.body.subarray(0, file.cutAt), () => res.destroy());
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = server.address().port;
  return {
    cert,
    port,
    url: (p) => `https://127.0.0.1:${port}${p}`,
    endpoint: `https://127.0.0.1:${port}/functions/v1/kestrin-update?target={{target}}&arch={{arch}}&current_version={{current_version}}`,
    setManifest(value) {
      manifest = value;
    },
    serve(p, body, cutAt) {
      files.set(p, { body, cutAt });
    },
    queries,
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}
