package main

import (
	"bytes"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/md5"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/base64"
	"encoding/json"
	"encoding/pem"
	"io"
	"math/big"
	"net"
	"net/http"
	"net/rpc"
	"os"
	"path/filepath"
	"strings"
	"testing"
	"time"
)

// testPKI writes a CA, a server certificate for 127.0.0.1 and a client certificate into
// dir and returns the client's key pair and the CA pool.
func testPKI(t *testing.T, dir string) (tls.Certificate, *x509.CertPool) {
	t.Helper()
	mk := func(tmpl, parent *x509.Certificate, parentKey *ecdsa.PrivateKey) (*x509.Certificate, *ecdsa.PrivateKey, []byte, []byte) {
		key, _ := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
		if parent == nil {
			parent, parentKey = tmpl, key
		}
		der, err := x509.CreateCertificate(rand.Reader, tmpl, parent, &key.PublicKey, parentKey)
		if err != nil {
			t.Fatal(err)
		}
		cert, _ := x509.ParseCertificate(der)
		keyDER, _ := x509.MarshalECPrivateKey(key)
		return cert, key, pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der}),
			pem.EncodeToMemory(&pem.Block{Type: "EC PRIVATE KEY", Bytes: keyDER})
	}
	now := time.Now()
	ca, caKey, caPEM, _ := mk(&x509.Certificate{SerialNumber: big.NewInt(1), Subject: pkix.Name{CommonName: "test CA"},
		NotBefore: now.Add(-time.Hour), NotAfter: now.Add(time.Hour), IsCA: true, BasicConstraintsValid: true,
		KeyUsage: x509.KeyUsageCertSign}, nil, nil)
	_, _, srvPEM, srvKey := mk(&x509.Certificate{SerialNumber: big.NewInt(2), Subject: pkix.Name{CommonName: "127.0.0.1"},
		NotBefore: now.Add(-time.Hour), NotAfter: now.Add(time.Hour), IPAddresses: []net.IP{net.ParseIP("127.0.0.1")},
		ExtKeyUsage: []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth}}, ca, caKey)
	_, _, cliPEM, cliKey := mk(&x509.Certificate{SerialNumber: big.NewInt(3), Subject: pkix.Name{CommonName: "agent.test"},
		NotBefore: now.Add(-time.Hour), NotAfter: now.Add(time.Hour),
		ExtKeyUsage: []x509.ExtKeyUsage{x509.ExtKeyUsageClientAuth}}, ca, caKey)
	for name, data := range map[string][]byte{"ca.pem": caPEM, "server.pem": srvPEM, "server.key": srvKey} {
		if err := os.WriteFile(filepath.Join(dir, name), data, 0o600); err != nil {
			t.Fatal(err)
		}
	}
	pair, err := tls.X509KeyPair(cliPEM, cliKey)
	if err != nil {
		t.Fatal(err)
	}
	pool := x509.NewCertPool()
	pool.AppendCertsFromPEM(caPEM)
	return pair, pool
}

type fixture struct {
	t      *testing.T
	srv    *Server
	addrs  Addresses
	client *http.Client
}

func start(t *testing.T) *fixture {
	dir := t.TempDir()
	pair, pool := testPKI(t, dir)
	s := NewServer(Options{Listen: "127.0.0.1:0", HTTPListen: "127.0.0.1:0", ControlListen: "127.0.0.1:0",
		CertFile: filepath.Join(dir, "server.pem"), KeyFile: filepath.Join(dir, "server.key"),
		ClientCAFile: filepath.Join(dir, "ca.pem"), TLSMin: tls.VersionTLS12, TLSMax: tls.VersionTLS13,
		AuthLifetime: 3600, RefLifetime: 86400})
	addrs, err := s.Start()
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(s.Close)
	client := &http.Client{Timeout: 10 * time.Second, Transport: &http.Transport{
		TLSClientConfig: &tls.Config{RootCAs: pool, Certificates: []tls.Certificate{pair}}}}
	return &fixture{t: t, srv: s, addrs: addrs, client: client}
}

// post sends a POST to the HTTPS services and returns status, body and reply headers.
func (f *fixture) post(path string, body []byte, headers map[string]string) (int, []byte, http.Header) {
	f.t.Helper()
	req, _ := http.NewRequest("POST", "https://"+f.addrs.HTTPS+"/api/v1/"+path, bytes.NewReader(body))
	for k, v := range headers {
		req.Header.Set(k, v)
	}
	resp, err := f.client.Do(req)
	if err != nil {
		f.t.Fatalf("POST %s: %v", path, err)
	}
	defer resp.Body.Close()
	b, _ := io.ReadAll(resp.Body)
	return resp.StatusCode, b, resp.Header
}

func (f *fixture) postJSON(path string, v interface{}, out interface{}) int {
	f.t.Helper()
	b, _ := json.Marshal(v)
	status, body, _ := f.post(path, b, nil)
	if out != nil && status == 200 {
		if err := json.Unmarshal(body, out); err != nil {
			f.t.Fatalf("%s: reply %q: %v", path, body, err)
		}
	}
	return status
}

func (f *fixture) control(method, path string, v interface{}, out interface{}) {
	f.t.Helper()
	var body io.Reader
	if v != nil {
		b, _ := json.Marshal(v)
		body = bytes.NewReader(b)
	}
	req, _ := http.NewRequest(method, "http://"+f.addrs.Control+path, body)
	resp, err := http.DefaultClient.Do(req)
	if err != nil {
		f.t.Fatal(err)
	}
	defer resp.Body.Close()
	if resp.StatusCode != 200 {
		b, _ := io.ReadAll(resp.Body)
		f.t.Fatalf("control %s %s: %d %s", method, path, resp.StatusCode, b)
	}
	if out != nil {
		json.NewDecoder(resp.Body).Decode(out)
	}
}

func TestRefusesClientsWithoutCertificate(t *testing.T) {
	f := start(t)
	pool := f.client.Transport.(*http.Transport).TLSClientConfig.RootCAs
	bare := &http.Client{Transport: &http.Transport{TLSClientConfig: &tls.Config{RootCAs: pool}}}
	if _, err := bare.Post("https://"+f.addrs.HTTPS+"/api/v1/auth/srv/gettoken", "application/json",
		strings.NewReader(`{"name":"a"}`)); err == nil {
		t.Fatal("a client without certificate got through")
	}
	if status := f.postJSON("auth/srv/gettoken", map[string]string{"name": "a"}, nil); status != 200 {
		t.Fatalf("with certificate: status %d", status)
	}
}

func claims(t *testing.T, token string) map[string]interface{} {
	parts := strings.Split(token, ".")
	if len(parts) != 3 {
		t.Fatalf("not a JWT: %q", token)
	}
	b, _ := base64.RawURLEncoding.DecodeString(parts[1])
	var c map[string]interface{}
	if err := json.Unmarshal(b, &c); err != nil {
		t.Fatal(err)
	}
	return c
}

func TestTokensCarryChosenExpiryAndRefreshNeedsRefreshToken(t *testing.T) {
	f := start(t)
	f.control("POST", "/control/tokens", TokenSettings{Now: 1_700_000_000, AuthLifetime: 62, RefLifetime: 3600}, nil)
	var pair tokenResponse
	if f.postJSON("auth/srv/gettoken", srvCredentials{Name: "srv1"}, &pair) != 200 {
		t.Fatal("login failed")
	}
	if exp := claims(t, pair.AuthToken)["exp"]; exp != float64(1_700_000_062) {
		t.Fatalf("access exp %v", exp)
	}
	if exp := claims(t, pair.RefToken)["exp"]; exp != float64(1_700_003_600) {
		t.Fatalf("refresh exp %v", exp)
	}
	body, _ := json.Marshal(refTokens{RefToken: pair.RefToken, AuthToken: pair.AuthToken})
	cases := []struct {
		name, path, header string
		want               int
	}{
		{"access renewal", "auth/srv/refauthtkn", pair.RefToken, 200},
		{"refresh renewal", "auth/srv/refreftkn", pair.RefToken, 200},
		{"access token in the header", "auth/srv/refauthtkn", pair.AuthToken, 401},
		{"no header", "auth/srv/refreftkn", "", 401},
	}
	for _, c := range cases {
		status, reply, _ := f.post(c.path, body, map[string]string{"Authorization": c.header})
		if status != c.want {
			t.Errorf("%s: status %d, want %d (%s)", c.name, status, c.want, reply)
		}
	}
}

func TestMigrationAndRecallRoundTrip(t *testing.T) {
	f := start(t)
	data := []byte("chunk one data")
	sum := md5.Sum(data)
	arg := func(checksum string) map[string]string {
		return map[string]string{"Content-Type": "binary/octet-stream",
			"LMQ-Arg": `{"runid":7,"tierid":3,"checksum":"` + checksum + `"}`}
	}
	if status, _, _ := f.post("objects/upload_chunk", data, arg("AAAAAAAAAAAAAAAAAAAAAA==")); status != 400 {
		t.Fatalf("a wrong checksum gave %d", status)
	}
	status, body, _ := f.post("objects/upload_chunk", data, arg(base64.StdEncoding.EncodeToString(sum[:])))
	var chunk struct{ ChunkID string }
	if status != 200 || json.Unmarshal(body, &chunk) != nil || len(chunk.ChunkID) != 36 {
		t.Fatalf("upload: %d %s", status, body)
	}
	entries := []ChunkRef{{ChunkID: chunk.ChunkID, Offset: 1}}
	var file struct{ FileID string }
	if f.postJSON("objects/upload_chunk/commit_db", commitData{JobID: 7, Entries: entries}, &file) != 200 {
		t.Fatal("commit_db failed")
	}
	if f.postJSON("objects/upload_chunk/commit_es", commitData{JobID: 7, FileID: file.FileID, Entries: entries}, nil) != 200 {
		t.Fatal("commit_es failed")
	}
	if f.postJSON("objects/upload_chunk/commit_db", commitData{Entries: []ChunkRef{{ChunkID: chunk.ChunkID, Offset: 2}}}, nil) != 400 {
		t.Fatal("a commit with a gap in its offsets was taken")
	}

	put := func(id, parent, name string, isFile bool) (string, int) {
		var rep struct{ FileID string }
		status := f.postJSON("objects/put_metadata", map[string]interface{}{"runid": 7, "tierid": 3,
			"entry": map[string]interface{}{"fileid": id, "parentid": parent, "name": name, "isfile": isFile,
				"metadata": map[string]string{"velmark.metadata2": "AAEC"}}}, &rep)
		return rep.FileID, status
	}
	root, _ := put("", "root", "vol1", false)
	docs, _ := put("", root, "docs", false)
	if id, status := put(file.FileID, docs, "a.txt", true); status != 200 || id != file.FileID {
		t.Fatalf("file metadata: %d %q", status, id)
	}
	if _, status := put(newUUID(), docs, "b.txt", true); status != 400 {
		t.Fatalf("metadata of a file never committed gave %d", status)
	}
	if _, status := put("", newUUID(), "x", false); status != 400 {
		t.Fatalf("metadata under an unknown parent gave %d", status)
	}

	var path struct {
		FilePath []string
		Volume   string
	}
	f.postJSON("metadata/getfilepath", map[string]interface{}{"fileid": file.FileID, "onlyVol": false}, &path)
	if strings.Join(path.FilePath, "/") != "docs/a.txt" || path.Volume != "vol1" {
		t.Fatalf("getfilepath: %+v", path)
	}
	f.postJSON("metadata/updatemetadatapxt", map[string]interface{}{"type": "b.txt", "parentid": root, "isfile": true, "fileid": file.FileID}, nil)
	f.postJSON("metadata/getfilepath", map[string]interface{}{"fileid": file.FileID}, &path)
	if strings.Join(path.FilePath, "/") != "b.txt" {
		t.Fatalf("after rename: %+v", path)
	}
	var pxt struct{ IsPXTProcessed int }
	f.postJSON("metadata/getispxtprocessed", map[string]string{"fileid": docs}, &pxt)
	if pxt.IsPXTProcessed != 0 {
		t.Fatal("fresh folder already processed")
	}
	f.postJSON("metadata/setispxtprocessed", map[string]string{"fileid": docs}, nil)
	f.postJSON("metadata/getispxtprocessed", map[string]string{"fileid": docs}, &pxt)
	if pxt.IsPXTProcessed != 1 {
		t.Fatal("mark not kept")
	}

	var list []ChunkRef
	f.postJSON("objects/get_chunkinfo", map[string]string{"fileid": file.FileID}, &list)
	if len(list) != 1 || list[0] != entries[0] {
		t.Fatalf("chunk list %+v", list)
	}
	status, got, hdr := f.post("objects/download_chunk", nil, map[string]string{"LMQ-Arg": `{"chunkid":"` + chunk.ChunkID + `"}`})
	if status != 200 || !bytes.Equal(got, data) || hdr.Get("LMQ-Arg") != `{"checksum":"`+sha256Hex(data)+`"}` {
		t.Fatalf("download: %d %q %q", status, got, hdr.Get("LMQ-Arg"))
	}
	if f.postJSON("objects/delete", map[string]interface{}{"fileid": file.FileID, "runid": 7, "undotx": false, "adminrecall": false}, nil) != 200 {
		t.Fatal("delete failed")
	}
	if f.postJSON("objects/delete", map[string]interface{}{"fileid": file.FileID}, nil) != 404 {
		t.Fatal("second delete of the same file succeeded")
	}
	f.postJSON("objects/delete_chunk_immediate", map[string]interface{}{"runid": 7, "chunkids": []map[string]string{{"chunkid": chunk.ChunkID}}}, nil)
	if status, _, _ := f.post("objects/download_chunk", nil, map[string]string{"LMQ-Arg": `{"chunkid":"` + chunk.ChunkID + `"}`}); status != 404 {
		t.Fatalf("deleted chunk downloaded with %d", status)
	}
}

func TestScriptedRepliesAndRecordedRequests(t *testing.T) {
	f := start(t)
	f.control("POST", "/control/script", Script{Path: "/api/v1/policy/agents/register", Steps: []Step{
		{Status: 503, Count: 2}, {HTML: true}, {DelayMs: 20}, {Drop: true}}}, nil)
	body := []byte(`{"name":"n","iscluster":false}`)
	want := []int{503, 503, 200, 200}
	for i, w := range want {
		status, reply, _ := f.post("policy/agents/register", body, nil)
		if status != w {
			t.Fatalf("request %d: status %d, want %d", i, status, w)
		}
		if i == 2 && !bytes.HasPrefix(reply, []byte("<!DOCTYPE html>")) {
			t.Fatalf("HTML step replied %q", reply)
		}
	}
	req, _ := http.NewRequest("POST", "https://"+f.addrs.HTTPS+"/api/v1/policy/agents/register", bytes.NewReader(body))
	if resp, err := f.client.Transport.RoundTrip(req); err == nil {
		resp.Body.Close()
		t.Fatal("the drop step answered")
	}
	if status, _, _ := f.post("policy/agents/register", body, nil); status != 200 {
		t.Fatal("script not used up")
	}
	var recs []Recorded
	f.control("GET", "/control/requests?path=/api/v1/policy/agents/register", nil, &recs)
	if len(recs) != 6 || !recs[4].Dropped || recs[0].Body != string(body) || !recs[0].Scripted || recs[5].Scripted {
		t.Fatalf("recorded %+v", recs)
	}
	var st State
	f.control("GET", "/control/state", nil, &st)
	if len(st.Notices) != 2 { // the delayed step and the last request reached the service
		t.Fatalf("notices %+v", st.Notices)
	}
}

func TestPlainHTTPListenerServesTheSameServices(t *testing.T) {
	f := start(t)
	resp, err := http.Post("http://"+f.addrs.HTTP+"/api/v1/config/srv/getagtconf", "application/json", strings.NewReader(`{"fdn":"srv1"}`))
	if err != nil {
		t.Fatal(err)
	}
	defer resp.Body.Close()
	var cfg AgtKivInfo
	if err := json.NewDecoder(resp.Body).Decode(&cfg); err != nil || len(cfg.Asi.GatewayServers) != 1 || cfg.Asi.GatewayServers[0] != f.addrs.HTTPS {
		t.Fatalf("default configuration %+v %v", cfg, err)
	}
}

// A Handler of the agent's kind, to check what the RPC client puts on the wire.
type Handler struct{ got chan interface{} }

func (h *Handler) RunPolicyHandler(job Lmq2AgentJob, reply *RPCResp) error {
	h.got <- job
	*reply = RPCResp{HttpRespCode: 200, JsonBytes: []byte(`{"runId":9}`)}
	return nil
}

func (h *Handler) StopRunHandler(info StopInfo, reply *bool) error {
	h.got <- info
	*reply = true
	return nil
}

func TestRPCClientCallsHandlerMethods(t *testing.T) {
	h := &Handler{got: make(chan interface{}, 1)}
	srv := rpc.NewServer()
	if err := srv.Register(h); err != nil {
		t.Fatal(err)
	}
	ln, _ := net.Listen("tcp", "127.0.0.1:0")
	defer ln.Close()
	mux := http.NewServeMux()
	mux.Handle("/_goRPC_", srv)
	go http.Serve(ln, mux)

	var out, errOut bytes.Buffer
	code := rpcMain([]string{"-addr", ln.Addr().String(), "submit",
		`{"RunID":9,"Instance":2,"TierId":4,"PrimaryVolume":"VOL1","Policy":{"Name":"p","RuleGroup":"{}"},"PolicyType":1}`}, &out, &errOut)
	if code != 0 {
		t.Fatalf("exit %d: %s", code, errOut.String())
	}
	job := (<-h.got).(Lmq2AgentJob)
	if job.RunID != 9 || job.Instance != 2 || job.TierId != 4 || job.PrimaryVolume != "VOL1" || job.Policy.Name != "p" || job.PolicyType != 1 {
		t.Fatalf("job on the wire %+v", job)
	}
	var printed printedResp
	if err := json.Unmarshal(out.Bytes(), &printed); err != nil || printed.HttpRespCode != 200 || string(printed.Json) != `{"runId":9}` {
		t.Fatalf("printed %s", out.String())
	}

	out.Reset()
	if code := rpcMain([]string{"-addr", ln.Addr().String(), "stop", `{"RunID":5}`}, &out, &errOut); code != 0 || strings.TrimSpace(out.String()) != "true" {
		t.Fatalf("stop: exit %d, %q %s", code, out.String(), errOut.String())
	}
	if info := (<-h.got).(StopInfo); info.RunID != 5 {
		t.Fatalf("stop info %+v", info)
	}
	if code := rpcMain([]string{"-addr", ln.Addr().String(), "NoSuchMethod"}, &out, &errOut); code != 2 {
		t.Fatalf("unknown method: exit %d", code)
	}
}

func TestOptionsLegacyCommitAndAccessTokenCheck(t *testing.T) {
	f := start(t)
	f.control("POST", "/control/options", map[string]bool{"legacyCommit": true, "checkAuth": true}, nil)
	var pair tokenResponse
	if f.postJSON("auth/srv/gettoken", srvCredentials{Name: "srv1"}, &pair) != 200 {
		t.Fatal("the login needs no token")
	}
	body := []byte(`{"name":"srv1"}`)
	cases := []struct {
		name, token string
		want        int
	}{
		{"no token", "", 401},
		{"a refresh token", pair.RefToken, 401},
		{"a forged token", pair.AuthToken[:len(pair.AuthToken)-2] + "xx", 401},
		{"the access token", pair.AuthToken, 200},
	}
	for _, c := range cases {
		if status, _, _ := f.post("policy/agents/register", body, map[string]string{"Authorization": c.token}); status != c.want {
			t.Errorf("%s: status %d, want %d", c.name, status, c.want)
		}
	}
	status, reply, hdr := f.post("objects/upload_chunk/commit_db", []byte(`{"jobid":1,"fileid":"","entries":[]}`),
		map[string]string{"Authorization": pair.AuthToken})
	if status != 200 || !strings.HasPrefix(hdr.Get("Content-Type"), "text/html") || !bytes.Contains(reply, []byte("<html>")) {
		t.Fatalf("legacy commit_db: %d %q %q", status, hdr.Get("Content-Type"), reply)
	}
}

func TestResetHandsChunkBuffersToLaterBodies(t *testing.T) {
	s := newStore()
	b := s.bodies.Get(100 << 10)
	if len(b) != 100<<10 || cap(b) != 128<<10 {
		t.Fatalf("got len %d cap %d", len(b), cap(b))
	}
	s.PutChunk(1, 1, b, "")
	if again := s.bodies.Get(100 << 10); &again[0] == &b[0] {
		t.Fatal("a stored chunk's buffer was handed out")
	}
	s.Reset()
	reused := s.bodies.Get(90 << 10)
	if len(reused) != 90<<10 || &reused[0] != &b[0] {
		t.Fatal("the buffer of a forgotten chunk was not reused")
	}
	if small := s.bodies.Get(10); len(small) != 10 {
		t.Fatalf("a small body has length %d", len(small))
	}
}

func TestCountsAreByPath(t *testing.T) {
	f := start(t)
	f.post("objects/delete_chunk_immediate", []byte(`{"runid":1,"chunkids":[]}`), nil)
	f.post("objects/delete_chunk_immediate", []byte(`{"runid":1,"chunkids":[]}`), nil)
	var counts map[string]int
	f.control("GET", "/control/counts", nil, &counts)
	if counts["/api/v1/objects/delete_chunk_immediate"] != 2 {
		t.Fatalf("counts %v", counts)
	}
}

// A held request is recorded at once and answered only when its gate opens; a gate opened
// before its request arrives holds nothing, and a reset lets go what is held.
func TestHeldRequestsWaitForTheirGate(t *testing.T) {
	f := start(t)
	const path = "/api/v1/policy/agents/register"
	body := []byte(`{"name":"n","iscluster":false}`)
	pending := func() []Recorded {
		var recs []Recorded
		f.control("GET", "/control/requests?path="+path, nil, &recs)
		return recs
	}
	await := func(n int) []Recorded {
		for deadline := time.Now().Add(30 * time.Second); time.Now().Before(deadline); time.Sleep(5 * time.Millisecond) {
			if recs := pending(); len(recs) >= n {
				return recs
			}
		}
		t.Fatalf("%d requests were not received", n)
		return nil
	}
	post := func() <-chan int {
		done := make(chan int, 1)
		go func() {
			status, _, _ := f.post("policy/agents/register", body, nil)
			done <- status
		}()
		return done
	}

	f.control("POST", "/control/script", Script{Path: path, Steps: []Step{{Hold: "g", Status: 503}}}, nil)
	done := post()
	if recs := await(1); recs[0].Status != 0 {
		t.Fatalf("answered before its gate opened: %+v", recs[0])
	}
	f.control("POST", "/control/gate", map[string]string{"name": "g"}, nil)
	if status := <-done; status != 503 {
		t.Fatalf("status %d after the gate opened, want the scripted 503", status)
	}

	f.control("POST", "/control/gate", map[string]string{"name": "early"}, nil)
	f.control("POST", "/control/script", Script{Path: path, Steps: []Step{{Hold: "early"}}}, nil)
	if status := <-post(); status != 200 {
		t.Fatalf("status %d through an open gate", status)
	}

	f.control("POST", "/control/script", Script{Path: path, Steps: []Step{{Hold: "never"}}}, nil)
	done = post()
	await(3)
	f.control("POST", "/control/reset", nil, nil)
	if status := <-done; status != 200 {
		t.Fatalf("status %d after a reset let the request go", status)
	}
}
