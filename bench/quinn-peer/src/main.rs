//! A peer on another QUIC stack (quinn and rustls) that speaks what
//! bench_quic_peer speaks: ALPN "ta/1", both certificates pinned by their
//! SHA-256 fingerprints, one bidirectional stream per request (a kind byte,
//! then 8 big-endian bytes), so either side of a benchmark or an
//! interoperability check can be the other stack.
//!
//!   quinn-peer serve <dir> <port>            serves as bench_quic_peer serve does,
//!                                            reset tokens derived from its key
//!   quinn-peer fetch <dir> <port> <bytes>    downloads <bytes>, checks them, exits
//!   quinn-peer reset <dir> <port> <file>     connected, waits for <file>, then
//!                                            expects a stateless reset within 1 s
//!   quinn-peer version <port>                expects Version Negotiation for draft 29
//!   quinn-peer close <dir> <port> <code>     asks the server to close with <code>
//!                                            while its packets are dropped; expects
//!                                            the close again on the next packet
//!   quinn-peer stopped <dir> <port> <bytes>  the server stops reading, then sends
//!   quinn-peer stopping <dir> <port> <bytes> we stop reading, then send
//!
//! <dir> holds the identities as bench_quic_peer makes them: s/ (server) and
//! c/ (client), each identity.key (PKCS#8 DER) and identity.cert (DER).
//! Everything goes to 127.0.0.1 only.

use std::fs;
use std::net::SocketAddr;
use std::path::Path;
use std::process::ExitCode;
use std::sync::atomic::{AtomicBool, AtomicU64, Ordering};
use std::sync::Arc;
use std::time::{Duration, Instant, SystemTime};

use quinn::{ConnectionError, VarInt, WriteError};

const ALPN: &[u8] = b"ta/1";
const SERVER_NAME: &str = "server";
/// The stream kinds bench_quic_peer serve understands.
const KIND_CLOSE: u8 = 1;
const KIND_STOP_READING: u8 = 2;
const KIND_DOWNLOAD: u8 = 3;
const KIND_COUNT: u8 = 4;
const FILL: u8 = 0x5a;

type Failure = String;

fn fail<E: std::fmt::Display>(what: &str) -> impl FnOnce(E) -> Failure + '_ {
    move |e| format!("{}: {}", what, e)
}

struct Identity {
    key: Vec<u8>,
    cert: Vec<u8>,
}

fn load(dir: &Path) -> Result<Identity, Failure> {
    let read = |name: &str| {
        let path = dir.join(name);
        fs::read(&path).map_err(|e| format!("{}: {}", path.display(), e))
    };
    Ok(Identity { key: read("identity.key")?, cert: read("identity.cert")? })
}

fn fingerprint(der: &[u8]) -> String {
    let digest = ring::digest::digest(&ring::digest::SHA256, der);
    digest.as_ref().iter().map(|b| format!("{:02x}", b)).collect()
}

/// The client's check: exactly the pinned server certificate. The handshake
/// signature is still verified by rustls with the certificate's key.
struct PinnedServer(String);

impl rustls::client::ServerCertVerifier for PinnedServer {
    fn verify_server_cert(
        &self,
        end_entity: &rustls::Certificate,
        _intermediates: &[rustls::Certificate],
        _server_name: &rustls::ServerName,
        _scts: &mut dyn Iterator<Item = &[u8]>,
        _ocsp: &[u8],
        _now: SystemTime,
    ) -> Result<rustls::client::ServerCertVerified, rustls::Error> {
        if fingerprint(&end_entity.0) == self.0 {
            Ok(rustls::client::ServerCertVerified::assertion())
        } else {
            Err(rustls::Error::General("server certificate is not the pinned one".into()))
        }
    }

    fn request_scts(&self) -> bool {
        false
    }
}

/// The server's check: exactly the pinned client certificate, which is required.
struct PinnedClient(String);

impl rustls::server::ClientCertVerifier for PinnedClient {
    fn client_auth_root_subjects(&self) -> Option<rustls::DistinguishedNames> {
        Some(Vec::new())
    }

    fn verify_client_cert(
        &self,
        end_entity: &rustls::Certificate,
        _intermediates: &[rustls::Certificate],
        _now: SystemTime,
    ) -> Result<rustls::server::ClientCertVerified, rustls::Error> {
        if fingerprint(&end_entity.0) == self.0 {
            Ok(rustls::server::ClientCertVerified::assertion())
        } else {
            Err(rustls::Error::General("client certificate is not the pinned one".into()))
        }
    }
}

/// The same limits bench_quic_peer runs with: 60 s idle timeout, 15 s
/// keep-alive, 1200-byte datagrams, receive windows of its auto-tuning ceilings.
fn transport() -> Arc<quinn::TransportConfig> {
    let mut t = quinn::TransportConfig::default();
    t.max_idle_timeout(Some(VarInt::from_u32(60_000).into()))
        .keep_alive_interval(Some(Duration::from_secs(15)))
        .initial_max_udp_payload_size(1200)
        .stream_receive_window(VarInt::from_u32(16 << 20))
        .receive_window(VarInt::from_u32(32 << 20))
        .send_window(32 << 20);
    Arc::new(t)
}

fn server_config(dir: &Path) -> Result<quinn::ServerConfig, Failure> {
    let own = load(&dir.join("s"))?;
    let client = load(&dir.join("c"))?;
    let mut crypto = rustls::ServerConfig::builder()
        .with_safe_default_cipher_suites()
        .with_safe_default_kx_groups()
        .with_protocol_versions(&[&rustls::version::TLS13])
        .map_err(fail("TLS versions"))?
        .with_client_cert_verifier(Arc::new(PinnedClient(fingerprint(&client.cert))))
        .with_single_cert(vec![rustls::Certificate(own.cert)], rustls::PrivateKey(own.key))
        .map_err(fail("server certificate"))?;
    crypto.alpn_protocols = vec![ALPN.to_vec()];
    let mut config = quinn::ServerConfig::with_crypto(Arc::new(crypto));
    config.transport_config(transport());
    Ok(config)
}

fn client_crypto(dir: &Path) -> Result<rustls::ClientConfig, Failure> {
    let own = load(&dir.join("c"))?;
    let server = load(&dir.join("s"))?;
    let mut crypto = rustls::ClientConfig::builder()
        .with_safe_default_cipher_suites()
        .with_safe_default_kx_groups()
        .with_protocol_versions(&[&rustls::version::TLS13])
        .map_err(fail("TLS versions"))?
        .with_custom_certificate_verifier(Arc::new(PinnedServer(fingerprint(&server.cert))))
        .with_single_cert(vec![rustls::Certificate(own.cert)], rustls::PrivateKey(own.key))
        .map_err(fail("client certificate"))?;
    crypto.alpn_protocols = vec![ALPN.to_vec()];
    Ok(crypto)
}

fn client_config(dir: &Path) -> Result<quinn::ClientConfig, Failure> {
    let mut config = quinn::ClientConfig::new(Arc::new(client_crypto(dir)?));
    config.transport_config(transport());
    Ok(config)
}

fn loopback(port: u16) -> SocketAddr {
    SocketAddr::from(([127, 0, 0, 1], port))
}

fn client_endpoint() -> Result<quinn::Endpoint, Failure> {
    quinn::Endpoint::client(loopback(0)).map_err(fail("client socket"))
}

async fn connect(endpoint: &quinn::Endpoint, dir: &Path, to: SocketAddr) -> Result<quinn::Connection, Failure> {
    endpoint
        .connect_with(client_config(dir)?, to, SERVER_NAME)
        .map_err(fail("connect"))?
        .await
        .map_err(fail("handshake"))
}

fn request(kind: u8, value: u64) -> Vec<u8> {
    let mut ask = vec![kind];
    ask.extend_from_slice(&value.to_be_bytes());
    ask
}

/// Reads a stream to its end; the byte count, and whether every byte was FILL.
async fn drain(recv: &mut quinn::RecvStream) -> Result<(u64, bool), Failure> {
    let (mut got, mut intact) = (0u64, true);
    while let Some(chunk) = recv.read_chunk(usize::MAX, true).await.map_err(fail("read"))? {
        got += chunk.bytes.len() as u64;
        intact &= chunk.bytes.iter().all(|&b| b == FILL);
    }
    Ok((got, intact))
}

/// Opens a stream, asks for `total` bytes and reads them to the end.
async fn download(conn: &quinn::Connection, total: u64) -> Result<(), Failure> {
    let (mut send, mut recv) = conn.open_bi().await.map_err(fail("open stream"))?;
    send.write_all(&request(KIND_DOWNLOAD, total)).await.map_err(fail("write"))?;
    let (got, intact) = drain(&mut recv).await?;
    if got != total || !intact {
        return Err(format!("received {} of {} bytes (intact: {})", got, total, intact));
    }
    Ok(())
}

fn stats_line(conn: &quinn::Connection) -> String {
    let s = conn.stats();
    format!(
        "datagrams received {} sent {}, ACK frames received {} sent {}",
        s.udp_rx.datagrams, s.udp_tx.datagrams, s.frame_rx.acks, s.frame_tx.acks
    )
}

// ---- serve ----

/// One stream: the kind byte and 8 bytes, then what the kind asks for.
async fn answer(conn: quinn::Connection, mut send: quinn::SendStream, mut recv: quinn::RecvStream) -> Result<(), Failure> {
    let mut head = [0u8; 9];
    recv.read_exact(&mut head).await.map_err(fail("request"))?;
    let mut value = [0u8; 8];
    value.copy_from_slice(&head[1..]);
    let value = u64::from_be_bytes(value);
    match head[0] {
        KIND_CLOSE => {
            conn.close(VarInt::from_u64(value).map_err(fail("code"))?, b"");
            return Ok(());
        }
        KIND_STOP_READING => {
            recv.stop(VarInt::from_u32(0)).map_err(fail("stop"))?;
        }
        KIND_COUNT => {
            let (got, _) = drain(&mut recv).await?;
            let (mut back, _) = conn.open_bi().await.map_err(fail("open stream"))?;
            back.write_all(&request(KIND_COUNT, got)).await.map_err(fail("write"))?;
            return back.finish().await.map_err(fail("finish"));
        }
        _ => {}
    }
    let chunk = vec![FILL; 65536];
    let mut at = 0u64;
    while at < value {
        let n = std::cmp::min(chunk.len() as u64, value - at) as usize;
        send.write_all(&chunk[..n]).await.map_err(fail("write"))?;
        at += n as u64;
    }
    send.finish().await.map_err(fail("finish"))
}

async fn serve_connection(connecting: quinn::Connecting) {
    let conn = match connecting.await {
        Ok(conn) => conn,
        Err(e) => return eprintln!("handshake failed: {}", e),
    };
    loop {
        match conn.accept_bi().await {
            Ok((send, recv)) => {
                let conn = conn.clone();
                tokio::spawn(async move {
                    if let Err(e) = answer(conn, send, recv).await {
                        eprintln!("stream: {}", e);
                    }
                });
            }
            Err(e) => {
                // One line per connection: the benchmark reads the receiver's ACKs from it.
                return eprintln!("connection ended ({}): {}", e, stats_line(&conn));
            }
        }
    }
}

/// Reset tokens keyed from the identity's key, so a restarted server resets
/// the connections of its former life.
fn endpoint_config(dir: &Path) -> Result<quinn::EndpointConfig, Failure> {
    let own = load(&dir.join("s"))?;
    let mut material = b"quinn-peer stateless reset".to_vec();
    material.extend_from_slice(&own.key);
    let secret = ring::digest::digest(&ring::digest::SHA256, &material);
    let key = ring::hmac::Key::new(ring::hmac::HMAC_SHA256, secret.as_ref());
    Ok(quinn::EndpointConfig::new(Arc::new(key)))
}

async fn serve(dir: &Path, port: u16) -> Result<(), Failure> {
    let socket = std::net::UdpSocket::bind(loopback(port)).map_err(fail("listen"))?;
    let endpoint = quinn::Endpoint::new(endpoint_config(dir)?, Some(server_config(dir)?), socket, quinn::TokioRuntime)
        .map_err(fail("listen"))?;
    fs::write(dir.join("ready"), format!("{}\n", port)).map_err(fail("ready file"))?;
    while let Some(connecting) = endpoint.accept().await {
        tokio::spawn(serve_connection(connecting));
    }
    Ok(())
}

// ---- fetch ----

async fn fetch(dir: &Path, port: u16, total: u64) -> Result<(), Failure> {
    let endpoint = client_endpoint()?;
    let conn = connect(&endpoint, dir, loopback(port)).await?;
    // A refused client certificate shows only after the handshake: say why.
    download(&conn, total).await.map_err(|e| match conn.close_reason() {
        Some(why) if !e.contains(&why.to_string()) => format!("{} ({})", e, why),
        _ => e,
    })?;
    println!("{}", stats_line(&conn));
    conn.close(VarInt::from_u32(0), b"");
    endpoint.wait_idle().await;
    Ok(())
}

// ---- interoperability checks ----

/// Waits for the connection to end; how long it took and why.
async fn ended_within(conn: &quinn::Connection, limit: Duration) -> Result<(Duration, ConnectionError), Failure> {
    let start = Instant::now();
    match tokio::time::timeout(limit, conn.closed()).await {
        Ok(e) => Ok((start.elapsed(), e)),
        Err(_) => Err(format!("connection still open after {:?}", limit)),
    }
}

async fn reset(dir: &Path, port: u16, trigger: &Path) -> Result<String, Failure> {
    let endpoint = client_endpoint()?;
    let conn = connect(&endpoint, dir, loopback(port)).await?;
    download(&conn, 1).await?;
    println!("connected");
    let waited = Instant::now();
    while !trigger.exists() {
        if waited.elapsed() > Duration::from_secs(60) {
            return Err(format!("{} never appeared", trigger.display()));
        }
        tokio::time::sleep(Duration::from_millis(10)).await;
    }
    // The next packet reaches the restarted server, which knows no connection of ours.
    let (mut send, _recv) = conn.open_bi().await.map_err(fail("open stream"))?;
    let _ = send.write_all(&request(KIND_DOWNLOAD, 1)).await;
    let (took, why) = ended_within(&conn, Duration::from_secs(5)).await?;
    match why {
        ConnectionError::Reset if took < Duration::from_secs(1) => Ok(format!("stateless reset after {:?}", took)),
        e => Err(format!("ended after {:?} with: {}", took, e)),
    }
}

async fn version(port: u16) -> Result<String, Failure> {
    let endpoint = client_endpoint()?;
    // Not loaded from files: the handshake never gets as far as certificates.
    let crypto = rustls::ClientConfig::builder()
        .with_safe_default_cipher_suites()
        .with_safe_default_kx_groups()
        .with_protocol_versions(&[&rustls::version::TLS13])
        .map_err(fail("TLS versions"))?
        .with_custom_certificate_verifier(Arc::new(PinnedServer(String::new())))
        .with_no_client_auth();
    let mut config = quinn::ClientConfig::new(Arc::new(crypto));
    config.version(0xff00_001d);
    let connecting = endpoint.connect_with(config, loopback(port), SERVER_NAME).map_err(fail("connect"))?;
    let start = Instant::now();
    match tokio::time::timeout(Duration::from_secs(3), connecting).await {
        Ok(Err(ConnectionError::VersionMismatch)) => Ok(format!("version negotiation after {:?}", start.elapsed())),
        Ok(Err(e)) => Err(format!("handshake failed otherwise: {}", e)),
        Ok(Ok(_)) => Err("a draft-29 handshake was accepted".into()),
        Err(_) => Err("no answer within 3 s".into()),
    }
}

/// A relay on loopback between the client and `server` that drops what the
/// server sends while `drop` is set.
struct Relay {
    address: SocketAddr,
    drop: Arc<AtomicBool>,
    dropped: Arc<AtomicU64>,
}

async fn relay(server: SocketAddr) -> Result<Relay, Failure> {
    let socket = tokio::net::UdpSocket::bind(loopback(0)).await.map_err(fail("relay socket"))?;
    let address = socket.local_addr().map_err(fail("relay socket"))?;
    let drop = Arc::new(AtomicBool::new(false));
    let dropped = Arc::new(AtomicU64::new(0));
    let (d, n) = (drop.clone(), dropped.clone());
    tokio::spawn(async move {
        let mut client: Option<SocketAddr> = None;
        let mut buf = vec![0u8; 65536];
        while let Ok((len, from)) = socket.recv_from(&mut buf).await {
            if from == server {
                if d.load(Ordering::SeqCst) {
                    n.fetch_add(1, Ordering::SeqCst);
                } else if let Some(to) = client {
                    let _ = socket.send_to(&buf[..len], to).await;
                }
            } else {
                client = Some(from);
                let _ = socket.send_to(&buf[..len], server).await;
            }
        }
    });
    Ok(Relay { address, drop, dropped })
}

async fn close(dir: &Path, port: u16, code: u64) -> Result<String, Failure> {
    let relay = relay(loopback(port)).await?;
    let endpoint = client_endpoint()?;
    let conn = connect(&endpoint, dir, relay.address).await?;
    download(&conn, 1).await?;
    relay.drop.store(true, Ordering::SeqCst);
    let (mut send, _recv) = conn.open_bi().await.map_err(fail("open stream"))?;
    send.write_all(&request(KIND_CLOSE, code)).await.map_err(fail("write"))?;
    // Until the server has answered (and so closed) and a little longer.
    let waited = Instant::now();
    while relay.dropped.load(Ordering::SeqCst) == 0 && waited.elapsed() < Duration::from_secs(5) {
        tokio::time::sleep(Duration::from_millis(5)).await;
    }
    tokio::time::sleep(Duration::from_millis(100)).await;
    let lost = relay.dropped.load(Ordering::SeqCst);
    if lost == 0 {
        return Err("the server sent nothing after the close request".into());
    }
    if let Some(e) = conn.close_reason() {
        return Err(format!("ended while the server's packets were dropped: {}", e));
    }
    relay.drop.store(false, Ordering::SeqCst);
    // A late packet: the server's closing connection answers it with the close.
    if let Ok((mut late, _)) = conn.open_bi().await {
        let _ = late.write_all(&request(KIND_DOWNLOAD, 1)).await;
    }
    let (took, why) = ended_within(&conn, Duration::from_secs(5)).await?;
    match why {
        ConnectionError::ApplicationClosed(c) if c.error_code == VarInt::from_u64(code).unwrap() => Ok(format!(
            "{} datagrams of the server dropped; the close (code {}) came again after {:?}",
            lost, code, took
        )),
        e => Err(format!("{} datagrams dropped; then ended after {:?} with: {}", lost, took, e)),
    }
}

/// The server drops its reading half; its `total` bytes must still arrive,
/// and our writes on the stream must be stopped.
async fn stopped(dir: &Path, port: u16, total: u64) -> Result<String, Failure> {
    let endpoint = client_endpoint()?;
    let conn = connect(&endpoint, dir, loopback(port)).await?;
    let (mut send, mut recv) = conn.open_bi().await.map_err(fail("open stream"))?;
    send.write_all(&request(KIND_STOP_READING, total)).await.map_err(fail("write"))?;
    let writer = tokio::spawn(async move {
        let chunk = vec![FILL; 4096];
        let start = Instant::now();
        loop {
            match send.write_all(&chunk).await {
                Ok(()) if start.elapsed() < Duration::from_secs(20) => continue,
                Ok(()) => return Err("writes never stopped".to_string()),
                Err(WriteError::Stopped(code)) => return Ok(code),
                Err(e) => return Err(format!("writes failed otherwise: {}", e)),
            }
        }
    });
    let (got, intact) = drain(&mut recv).await?;
    let code = writer.await.map_err(fail("writer"))??;
    if got != total || !intact {
        return Err(format!("received {} of {} bytes (intact: {})", got, total, intact));
    }
    conn.close(VarInt::from_u32(0), b"");
    endpoint.wait_idle().await;
    Ok(format!("all {} bytes arrived; our writes were stopped (code {})", total, code))
}

/// We stop reading and write `total` bytes; the server counts what arrives
/// and sends the count back on a stream of its own.
async fn stopping(dir: &Path, port: u16, total: u64) -> Result<String, Failure> {
    let endpoint = client_endpoint()?;
    let conn = connect(&endpoint, dir, loopback(port)).await?;
    let (mut send, mut recv) = conn.open_bi().await.map_err(fail("open stream"))?;
    send.write_all(&request(KIND_COUNT, 0)).await.map_err(fail("write"))?;
    recv.stop(VarInt::from_u32(5)).map_err(fail("stop"))?;
    let chunk = vec![FILL; 65536];
    let mut at = 0u64;
    while at < total {
        let n = std::cmp::min(chunk.len() as u64, total - at) as usize;
        send.write_all(&chunk[..n]).await.map_err(fail("write"))?;
        at += n as u64;
    }
    send.finish().await.map_err(fail("finish"))?;
    let (_back_send, mut back) = tokio::time::timeout(Duration::from_secs(30), conn.accept_bi())
        .await
        .map_err(fail("count"))?
        .map_err(fail("count"))?;
    let mut head = [0u8; 9];
    back.read_exact(&mut head).await.map_err(fail("count"))?;
    let mut value = [0u8; 8];
    value.copy_from_slice(&head[1..]);
    let counted = u64::from_be_bytes(value);
    conn.close(VarInt::from_u32(0), b"");
    endpoint.wait_idle().await;
    if counted != total {
        return Err(format!("the server counted {} of {} bytes", counted, total));
    }
    Ok(format!("the server read all {} bytes after our stop", counted))
}

fn number(s: &str) -> Option<u64> {
    s.parse().ok()
}

fn port(s: &str) -> Option<u16> {
    s.parse().ok()
}

async fn run(args: &[String]) -> Option<Result<Option<String>, Failure>> {
    let a: Vec<&str> = args.iter().map(|s| s.as_str()).collect();
    let dir = |s: &str| Path::new(s).to_path_buf();
    Some(match a.as_slice() {
        ["serve", d, p] => serve(&dir(d), port(p)?).await.map(|_| None),
        ["fetch", d, p, n] => fetch(&dir(d), port(p)?, number(n)?).await.map(|_| None),
        ["reset", d, p, f] => reset(&dir(d), port(p)?, Path::new(f)).await.map(Some),
        ["version", p] => version(port(p)?).await.map(Some),
        ["close", d, p, c] => close(&dir(d), port(p)?, number(c)?).await.map(Some),
        ["stopped", d, p, n] => stopped(&dir(d), port(p)?, number(n)?).await.map(Some),
        ["stopping", d, p, n] => stopping(&dir(d), port(p)?, number(n)?).await.map(Some),
        _ => return None,
    })
}

fn main() -> ExitCode {
    let args: Vec<String> = std::env::args().skip(1).collect();
    let runtime = match tokio::runtime::Runtime::new() {
        Ok(r) => r,
        Err(e) => {
            eprintln!("runtime: {}", e);
            return ExitCode::from(1);
        }
    };
    match runtime.block_on(run(&args)) {
        None => {
            eprintln!(
                "usage: quinn-peer serve <dir> <port> | fetch <dir> <port> <bytes> | reset <dir> <port> <file>\n\
                 \x20      | version <port> | close <dir> <port> <code> | stopped <dir> <port> <bytes>\n\
                 \x20      | stopping <dir> <port> <bytes>"
            );
            ExitCode::from(2)
        }
        Some(Ok(None)) => ExitCode::SUCCESS,
        Some(Ok(Some(result))) => {
            println!("{}", result);
            ExitCode::SUCCESS
        }
        Some(Err(e)) => {
            eprintln!("{}", e);
            ExitCode::from(1)
        }
    }
}
