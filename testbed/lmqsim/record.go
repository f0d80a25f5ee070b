package main

import (
	"net/http"
	"sync"
	"time"
	"unicode/utf8"
)

// Recorded is one request as the server received it, with what it did about it.
type Recorded struct {
	Seq        int64               `json:"seq"`
	Time       time.Time           `json:"time"`
	Method     string              `json:"method"`
	Path       string              `json:"path"`
	Remote     string              `json:"remote"` // client address: one per connection
	TLS        bool                `json:"tls"`
	Headers    map[string][]string `json:"headers"`
	Body       string              `json:"body"`       // the body when it is UTF-8 text
	BodyBase64 []byte              `json:"bodyBase64"` // the body as it came
	BodySize   int                 `json:"bodySize"`
	Status     int                 `json:"status"`   // status replied; 0 while pending or when dropped
	Dropped    bool                `json:"dropped"`  // the connection was closed without a reply
	Scripted   bool                `json:"scripted"` // a script step decided the reply
}

type recorder struct {
	mu   sync.Mutex
	seq  int64
	reqs []*Recorded
}

func (r *recorder) Add(req *http.Request, body []byte) *Recorded {
	rec := &Recorded{
		Time:       time.Now(),
		Method:     req.Method,
		Path:       req.URL.Path,
		Remote:     req.RemoteAddr,
		TLS:        req.TLS != nil,
		Headers:    map[string][]string(req.Header.Clone()),
		BodyBase64: body,
		BodySize:   len(body),
	}
	if utf8.Valid(body) {
		rec.Body = string(body)
	}
	r.mu.Lock()
	defer r.mu.Unlock()
	r.seq++
	rec.Seq = r.seq
	r.reqs = append(r.reqs, rec)
	return rec
}

func (r *recorder) Finish(rec *Recorded, status int, dropped, scripted bool) {
	r.mu.Lock()
	defer r.mu.Unlock()
	rec.Status, rec.Dropped, rec.Scripted = status, dropped, scripted
}

// Bodies larger than this are listed only on request: tests that poll the list would
// otherwise copy every uploaded chunk again and again.
const listedBodyLimit = 1 << 20

// List returns copies of the recorded requests for path (all when path is empty), with
// large bodies left out unless full is set.
func (r *recorder) List(path string, full bool) []Recorded {
	r.mu.Lock()
	defer r.mu.Unlock()
	out := []Recorded{}
	for _, rec := range r.reqs {
		if path == "" || rec.Path == path {
			c := *rec
			if !full && c.BodySize > listedBodyLimit {
				c.Body, c.BodyBase64 = "", nil
			}
			out = append(out, c)
		}
	}
	return out
}

// Counts returns how many requests were recorded, by path.
func (r *recorder) Counts() map[string]int {
	r.mu.Lock()
	defer r.mu.Unlock()
	out := map[string]int{}
	for _, rec := range r.reqs {
		out[rec.Path]++
	}
	return out
}

func (r *recorder) Clear() {
	r.mu.Lock()
	defer r.mu.Unlock()
	r.reqs = nil
}
