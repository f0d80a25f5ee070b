package main

import (
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"os/signal"
	"strings"
	"sync"
	"syscall"
	"time"
)

const apiPrefix = "/api/v1/"

// Options configure a Server.
type Options struct {
	Listen        string // HTTPS address of the services
	HTTPListen    string // plain-HTTP address of the same services; empty for none
	ControlListen string // plain-HTTP address of the control API
	CertFile      string // server certificate (PEM, chain)
	KeyFile       string // server key (PEM)
	ClientCAFile  string // CAs that client certificates must chain to (PEM)
	TLSMin        uint16 // lowest TLS version offered
	TLSMax        uint16 // highest TLS version offered
	AuthLifetime  int64  // seconds
	RefLifetime   int64  // seconds
	CheckAuth     bool   // refuse calls whose "Authorization" is not an access token issued here
}

// Server is the stand-in for the central server.
type Server struct {
	opts     Options
	tokens   *tokenIssuer
	store    *store
	scripts  *scripts
	recorder *recorder

	mu          sync.Mutex
	configs     map[string]json.RawMessage // agent configuration by fdn; "" for any
	legacy      bool                       // commit_db answers with the older server's page
	checkAuth   bool
	httpsAddr   string
	httpAddr    string
	controlAddr string

	servers []*http.Server
}

// Addresses are where a started Server listens; printed as one JSON line at start.
type Addresses struct {
	HTTPS   string `json:"https"`
	HTTP    string `json:"http,omitempty"`
	Control string `json:"control"`
}

func NewServer(opts Options) *Server {
	return &Server{opts: opts, tokens: newTokenIssuer(opts.AuthLifetime, opts.RefLifetime), store: newStore(),
		scripts: newScripts(), recorder: &recorder{}, configs: map[string]json.RawMessage{}, checkAuth: opts.CheckAuth}
}

// Start opens the listeners and serves in the background.
func (s *Server) Start() (Addresses, error) {
	cert, err := tls.LoadX509KeyPair(s.opts.CertFile, s.opts.KeyFile)
	if err != nil {
		return Addresses{}, fmt.Errorf("server certificate: %w", err)
	}
	caPEM, err := os.ReadFile(s.opts.ClientCAFile)
	if err != nil {
		return Addresses{}, fmt.Errorf("client CA: %w", err)
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(caPEM) {
		return Addresses{}, errors.New("client CA: no certificate in " + s.opts.ClientCAFile)
	}
	tlsConf := &tls.Config{
		Certificates: []tls.Certificate{cert},
		ClientAuth:   tls.RequireAndVerifyClientCert,
		ClientCAs:    pool,
		MinVersion:   s.opts.TLSMin,
		MaxVersion:   s.opts.TLSMax,
	}

	api := http.HandlerFunc(s.serveAPI)
	listen := func(addr string, conf *tls.Config, h http.Handler) (string, error) {
		ln, err := net.Listen("tcp", addr)
		if err != nil {
			return "", err
		}
		// An idle keep-alive connection is kept for IdleTimeout; without one, Go's server would
		// count the idle time against ReadHeaderTimeout and drop connections idle for 30 s.
		srv := &http.Server{Handler: h, ReadHeaderTimeout: 30 * time.Second, IdleTimeout: 5 * time.Minute,
			TLSNextProto: map[string]func(*http.Server, *tls.Conn, http.Handler){}} // HTTP/1.1 only
		if conf != nil {
			ln = tls.NewListener(ln, conf)
		}
		s.servers = append(s.servers, srv)
		go srv.Serve(ln)
		return ln.Addr().String(), nil
	}

	var addrs Addresses
	if addrs.HTTPS, err = listen(s.opts.Listen, tlsConf, api); err != nil {
		return addrs, err
	}
	if s.opts.HTTPListen != "" {
		if addrs.HTTP, err = listen(s.opts.HTTPListen, nil, api); err != nil {
			return addrs, err
		}
	}
	if addrs.Control, err = listen(s.opts.ControlListen, nil, s.controlHandler()); err != nil {
		return addrs, err
	}
	s.mu.Lock()
	s.httpsAddr, s.httpAddr, s.controlAddr = addrs.HTTPS, addrs.HTTP, addrs.Control
	s.mu.Unlock()
	return addrs, nil
}

func (s *Server) Close() {
	for _, srv := range s.servers {
		srv.Close()
	}
}

func (s *Server) legacyOnly() bool {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.legacy
}

// agentConfig is the configuration for fdn: the one set for it, else the one set for any
// agent, else a default whose only gateway is this server.
func (s *Server) agentConfig(fdn string) []byte {
	s.mu.Lock()
	defer s.mu.Unlock()
	if c, ok := s.configs[fdn]; ok {
		return c
	}
	if c, ok := s.configs[""]; ok {
		return c
	}
	def := map[string]interface{}{
		"Agi": map[string]interface{}{"version": 1, "fdn": fdn, "useinsecure": "no"},
		"Asi": map[string]interface{}{
			"version": 1, "fdn": fdn, "id": "1", "gatewayservers": []string{s.httpsAddr},
			"dataservers": []string{}, "agentisenabled": "yes", "agtport": "65300",
			"rcagtport": "65301", "scanport": "65000", "throttleenabled": "no", "throttleduration": 0,
			"Throttlefilelimit": 0, "IsOfflineModeActive": "no", "loglvl": "",
		},
	}
	b, _ := json.Marshal(def)
	return b
}

const maxBody = 64 << 20

// readBody reads a request's body (up to maxBody) into one buffer of the announced length,
// taken from the store's pool, which the store then keeps as it is. It reads on to the body's end: a server that has not
// seen it closes the connection after its reply.
func (s *Server) readBody(r *http.Request) ([]byte, error) {
	if r.ContentLength < 0 || r.ContentLength > maxBody {
		return io.ReadAll(io.LimitReader(r.Body, maxBody))
	}
	body := s.store.bodies.Get(int(r.ContentLength))
	if _, err := io.ReadFull(r.Body, body); err != nil {
		return nil, err
	}
	var end [1]byte
	if n, err := r.Body.Read(end[:]); n != 0 || (err != nil && err != io.EOF) {
		return nil, fmt.Errorf("body longer than announced")
	}
	return body, nil
}

func (s *Server) serveAPI(w http.ResponseWriter, r *http.Request) {
	body, err := s.readBody(r)
	if err != nil {
		return // the client went away; nothing to answer
	}
	rec := s.recorder.Add(r, body)

	step, scripted := s.scripts.Next(r.URL.Path)
	if scripted && step.Hold != "" && !s.scripts.Hold(step.Hold, holdLimit) {
		fmt.Fprintf(os.Stderr, "lmqsim: gate %q was not opened within %v; answering %s\n", step.Hold, holdLimit, r.URL.Path)
	}
	if scripted && step.CutAfter > 0 {
		rep := s.dispatch(r, body)
		if step.answersItself() {
			rep = reply{status: step.Status, body: []byte(step.Body), headers: step.Headers}
			if rep.status == 0 {
				rep.status = http.StatusOK
			}
		}
		s.recorder.Finish(rec, rep.status, true, true)
		s.writeCut(w, rep, step.CutAfter)
		return
	}
	if step, ok := step, scripted; ok {
		if step.DelayMs > 0 {
			time.Sleep(time.Duration(step.DelayMs) * time.Millisecond)
		}
		if step.Drop {
			s.recorder.Finish(rec, 0, true, true)
			if hj, ok := w.(http.Hijacker); ok {
				if conn, _, err := hj.Hijack(); err == nil {
					conn.Close()
					return
				}
			}
			panic(http.ErrAbortHandler) // closes the connection without a reply
		}
		if step.answersItself() {
			rep := reply{status: step.Status, body: []byte(step.Body), headers: map[string]string{}}
			if step.HTML {
				rep.body = []byte(olderServerPage)
				rep.headers["Content-Type"] = "text/html; charset=utf-8"
			}
			if rep.status == 0 {
				rep.status = http.StatusOK
			}
			if step.ContentType != "" {
				rep.headers["Content-Type"] = step.ContentType
			}
			for k, v := range step.Headers {
				rep.headers[k] = v
			}
			s.write(w, rep)
			s.recorder.Finish(rec, rep.status, false, true)
			return
		}
	}

	rep := s.dispatch(r, body)
	s.write(w, rep)
	s.recorder.Finish(rec, rep.status, false, false)
}

func (s *Server) dispatch(r *http.Request, body []byte) reply {
	if !strings.HasPrefix(r.URL.Path, apiPrefix) {
		return textReply(http.StatusNotFound, "not found")
	}
	name := strings.TrimPrefix(r.URL.Path, apiPrefix)
	svc, ok := services[name]
	if !ok {
		return textReply(http.StatusNotFound, "no service "+name)
	}
	if r.Method != http.MethodPost {
		return textReply(http.StatusMethodNotAllowed, "POST only")
	}
	s.mu.Lock()
	checkAuth := s.checkAuth
	s.mu.Unlock()
	if checkAuth && !tokenFree(name) {
		if err := s.tokens.Check(r.Header.Get("Authorization"), "auth"); err != nil {
			return textReply(http.StatusUnauthorized, "access token: "+err.Error())
		}
	}
	return svc(s, r, body)
}

// writeCut sends the reply's status, headers and full Content-Length, then only the first n
// bytes of its body, and closes the connection: a connection dropped in the middle of a body.
func (s *Server) writeCut(w http.ResponseWriter, rep reply, n int) {
	if n > len(rep.body) {
		n = len(rep.body)
	}
	hj, ok := w.(http.Hijacker)
	if !ok {
		panic(http.ErrAbortHandler)
	}
	conn, buf, err := hj.Hijack()
	if err != nil {
		panic(http.ErrAbortHandler)
	}
	defer conn.Close()
	fmt.Fprintf(buf, "HTTP/1.1 %d %s\r\n", rep.status, http.StatusText(rep.status))
	for k, v := range rep.headers {
		fmt.Fprintf(buf, "%s: %s\r\n", k, v)
	}
	fmt.Fprintf(buf, "Content-Length: %d\r\n\r\n", len(rep.body))
	buf.Write(rep.body[:n])
	buf.Flush()
}

func (s *Server) write(w http.ResponseWriter, rep reply) {
	for k, v := range rep.headers {
		w.Header().Set(k, v)
	}
	w.Header().Set("Content-Length", fmt.Sprint(len(rep.body)))
	w.WriteHeader(rep.status)
	w.Write(rep.body)
}

func parseTLSVersion(v string) (uint16, error) {
	switch v {
	case "1.0":
		return tls.VersionTLS10, nil
	case "1.1":
		return tls.VersionTLS11, nil
	case "1.2":
		return tls.VersionTLS12, nil
	case "1.3":
		return tls.VersionTLS13, nil
	}
	return 0, fmt.Errorf("unknown TLS version %q", v)
}

func serveMain(args []string) int {
	fs := flag.NewFlagSet("lmqsim serve", flag.ContinueOnError)
	var o Options
	var tlsMin, tlsMax, readyFile string
	var stdinEOF bool
	fs.StringVar(&o.Listen, "listen", "127.0.0.1:0", "HTTPS address of the services")
	fs.StringVar(&o.HTTPListen, "http-listen", "127.0.0.1:0", "plain-HTTP address of the services (empty: none)")
	fs.StringVar(&o.ControlListen, "control-listen", "127.0.0.1:0", "plain-HTTP address of the control API")
	fs.StringVar(&o.CertFile, "cert", "", "server certificate chain (PEM)")
	fs.StringVar(&o.KeyFile, "key", "", "server private key (PEM)")
	fs.StringVar(&o.ClientCAFile, "client-ca", "", "CA certificates that client certificates must chain to (PEM)")
	fs.StringVar(&tlsMin, "tls-min", "1.2", "lowest TLS version: 1.0, 1.1, 1.2 or 1.3")
	fs.StringVar(&tlsMax, "tls-max", "1.3", "highest TLS version")
	fs.Int64Var(&o.AuthLifetime, "auth-lifetime", 3600, "access token lifetime in seconds")
	fs.Int64Var(&o.RefLifetime, "ref-lifetime", 86400, "refresh token lifetime in seconds")
	fs.BoolVar(&o.CheckAuth, "check-auth", false, "refuse calls without an access token issued here")
	fs.StringVar(&readyFile, "ready-file", "", "also write the address line to this file")
	fs.BoolVar(&stdinEOF, "exit-on-stdin-eof", false, "stop when standard input ends (the parent went away)")
	if err := fs.Parse(args); err != nil {
		return 2
	}
	var err error
	if o.TLSMin, err = parseTLSVersion(tlsMin); err == nil {
		o.TLSMax, err = parseTLSVersion(tlsMax)
	}
	if err != nil || o.CertFile == "" || o.KeyFile == "" || o.ClientCAFile == "" {
		fmt.Fprintln(os.Stderr, "lmqsim: -cert, -key and -client-ca are required; TLS versions 1.0 to 1.3", err)
		return 2
	}
	s := NewServer(o)
	addrs, err := s.Start()
	if err != nil {
		fmt.Fprintln(os.Stderr, "lmqsim:", err)
		return 1
	}
	line, _ := json.Marshal(addrs)
	if readyFile != "" {
		tmp := readyFile + ".tmp"
		if err := os.WriteFile(tmp, append(line, '\n'), 0o644); err == nil {
			err = os.Rename(tmp, readyFile)
		}
		if err != nil {
			fmt.Fprintln(os.Stderr, "lmqsim:", err)
			return 1
		}
	}
	fmt.Println(string(line))
	os.Stdout.Sync()

	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGINT, syscall.SIGTERM)
	if stdinEOF {
		go func() { // a parent that goes away closes our standard input: stop with it
			io.Copy(io.Discard, os.Stdin)
			sig <- syscall.SIGTERM
		}()
	}
	<-sig
	s.Close()
	return 0
}
